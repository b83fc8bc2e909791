/*
 * Reconciles a table's indexes on PostgreSQL with a wanted list of column lists. PgIndexName turns
 * each list into an identifier that fits the server's length limit. PlanPgIndexChanges compares
 * those names with the table's existing indexes whose names carry the same prefix, and
 * ApplyPgIndexChanges runs the resulting DROP and CREATE statements. EnsurePgIndexes chains the
 * two and sends nothing when the plan is empty. Indexes whose names lack the prefix are never
 * listed, so they are never dropped.
 */
#include "storage/postgres/pg_indexes.h"

#include <fmt/format.h>

#include <optional>
#include <set>

#include "log/logger.h"
#include "storage/sql_text.h"

namespace qv::storage {
namespace {

// PostgreSQL's identifier limit (NAMEDATALEN - 1).
constexpr std::size_t kMaxIdentifierBytes = 63;
// A name past the limit keeps this many bytes of itself, then "_" and 12 hex digits of its hash.
constexpr std::size_t kHashSuffixBytes = 13;
// 50 bytes: the kept bytes plus the 13-byte suffix give exactly 63.
constexpr std::size_t kKeptBytes = kMaxIdentifierBytes - kHashSuffixBytes;

// Starts from a fixed seed and, for each byte, XORs it in and multiplies by a fixed factor,
// wrapping modulo 2^64, so the same text always gives the same hash.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

// The first `bytes` bytes of `text` at most, never ending inside a UTF-8 sequence.
std::string utf8Prefix(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return std::string(text.substr(0, bytes));
}

// What every index name PgIndexName gives for `table` starts with: "idx_<table>_", cut as a
// long name is cut when the table's name leaves no room for the columns.
std::string ownIndexPrefix(const std::string& table) {
  const std::string prefix = "idx_" + table + "_";
  // Cutting at the same 50 bytes as PgIndexName keeps the two in step. When the prefix is longer
  // than 50 bytes, every long name for the table shares its first 51 bytes with it, so utf8Prefix
  // cuts both at the same place.
  return prefix.size() <= kKeptBytes ? prefix : utf8Prefix(prefix, kKeptBytes);
}

}  // namespace

std::string PgIndexName(const std::string& table, const std::vector<std::string>& columns) {
  const std::string name = IndexName(table, columns);
  if (name.size() <= kMaxIdentifierBytes) return name;
  // Example: a 70-byte name keeps its first 50 bytes (fewer to stay on a UTF-8 boundary), then "_"
  // and the hash's low 48 bits as 12 zero-padded hex digits, at most 63 bytes in all.
  return utf8Prefix(name, kKeptBytes) + fmt::format("_{:012x}", fnv1a(name) & 0xffffffffffffULL);
}

base::Result<IndexPlan> PlanPgIndexChanges(PgConnection& conn, const std::string& table,
                                           const IndexList& indexes) {
  const std::optional<std::string> params[] = {table, ownIndexPrefix(table)};
  // starts_with compares literally, so the "_" in the prefix is not a wildcard as it would be in
  // LIKE. The tablename and current_schema() conditions keep other tables' and schemas' indexes
  // out.
  base::Result<PgResult> current = conn.ExecParams(
      "SELECT indexname FROM pg_catalog.pg_indexes WHERE schemaname = current_schema() AND "
      "tablename = $1 AND starts_with(indexname, $2) ORDER BY indexname",
      params);
  if (!current.ok()) return base::Errorf("list indexes of {}: {}", table, current.error());
  std::set<std::string> existing;
  for (int r = 0; r < current->Rows(); ++r) existing.emplace(current->Text(r, 0));

  IndexPlan plan;
  std::set<std::string> desired;
  for (const std::vector<std::string>& columns : indexes) {
    // An empty column list gives no index and does not count as desired.
    if (columns.empty()) continue;
    std::string name = PgIndexName(table, columns);
    desired.insert(name);
    // Names already present are skipped, so an unchanged index is neither dropped nor rebuilt. Two
    // identical column lists map to one name.
    if (!existing.contains(name)) plan.to_create[name] = columns;
  }
  for (const std::string& name : existing) {
    // Every listed index that the wanted list no longer produces is dropped, in the set's name
    // order.
    if (!desired.contains(name)) plan.to_drop.push_back(name);
  }
  return plan;
}

base::Result<void> ApplyPgIndexChanges(PgConnection& conn, const std::string& table,
                                       const IndexPlan& plan) {
  // All drops run before any creation. The first failure returns at once, leaving the later
  // changes unmade.
  for (const std::string& name : plan.to_drop) {
    log::Infof("[IDX] dropping index: {}", name);
    // IF EXISTS here, and IF NOT EXISTS below, let a rerun after a partial failure go on instead
    // of failing on changes already made.
    base::Result<PgResult> dropped = conn.Exec("DROP INDEX IF EXISTS " + QuoteIdentifier(name));
    if (!dropped.ok()) return base::Errorf("drop index {}: {}", name, dropped.error());
  }
  for (const auto& [name, columns] : plan.to_create) {
    log::Infof("[IDX] creating index: {}", name);
    base::Result<PgResult> created =
        conn.Exec("CREATE INDEX IF NOT EXISTS " + QuoteIdentifier(name) + " ON " +
                  QuoteIdentifier(table) + " (" + QuoteJoin(columns, ", ") + ")");
    if (!created.ok()) return base::Errorf("create index {}: {}", name, created.error());
  }
  return {};
}

base::Result<void> EnsurePgIndexes(PgConnection& conn, const std::string& table,
                                   const IndexList& indexes) {
  base::Result<IndexPlan> plan = PlanPgIndexChanges(conn, table, indexes);
  if (!plan.ok()) return plan.error();
  // An empty plan sends no statements at all.
  if (plan->empty()) return {};
  return ApplyPgIndexChanges(conn, table, *plan);
}

}  // namespace qv::storage
