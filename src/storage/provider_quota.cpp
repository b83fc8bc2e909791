#include "storage/provider_quota.h"

#include <optional>
#include <vector>

#include "storage/storage.h"

namespace qv::storage {
namespace {

constexpr const char* kCreateQuotaTable =
    "CREATE TABLE IF NOT EXISTS _provider_quota (\n"
    "  provider TEXT NOT NULL,\n"
    "  key_hash TEXT NOT NULL,\n"
    "  utc_day TEXT NOT NULL,\n"
    "  requests INTEGER NOT NULL DEFAULT 0,\n"
    "  used_up INTEGER NOT NULL DEFAULT 0,\n"
    "  PRIMARY KEY (provider, key_hash, utc_day)\n"
    ");";

// The update of an existing row is refused by its WHERE once the day is spent, and a refused
// update returns no row.
constexpr const char* kTakeRequest =
    "INSERT INTO _provider_quota (provider, key_hash, utc_day, requests) VALUES (?, ?, ?, 1)\n"
    "ON CONFLICT (provider, key_hash, utc_day) DO UPDATE SET requests = _provider_quota.requests + "
    "1\n"
    "  WHERE _provider_quota.used_up = 0 AND _provider_quota.requests < ?\n"
    "RETURNING requests;";

constexpr const char* kMarkUsedUp =
    "INSERT INTO _provider_quota (provider, key_hash, utc_day, used_up) VALUES (?, ?, ?, 1)\n"
    "ON CONFLICT (provider, key_hash, utc_day) DO UPDATE SET used_up = 1;";

constexpr const char* kReadUsage =
    "SELECT requests, used_up FROM _provider_quota\n"
    "WHERE provider = ? AND key_hash = ? AND utc_day = ?;";

// Runs `sql` with the day's three key values (and `extra` after them) outside the writer's queue,
// creating the table first; whether it returned a row.
base::Result<bool> writeDay(const base::Context& ctx, Storage& storage, const char* sql,
                            const QuotaDay& day, std::optional<std::int64_t> extra) {
  base::Result<void> created = storage.Exec(ctx, kCreateQuotaTable);
  if (!created.ok()) {
    // PostgreSQL fails all but one of several concurrent creations of a missing table (they
    // collide in its catalog), once that one has committed: the table is there all the same.
    base::Result<bool> exists = storage.TableExists(ctx, kProviderQuotaTable);
    if (!exists.ok() || !*exists) return created.error();
  }
  std::vector<SqlValue> args = SqlArgs(day.provider, day.key_hash, day.utc_day);
  if (extra) args.emplace_back(*extra);
  base::Result<std::vector<DataRow>> rows = storage.ExecRows(ctx, sql, args);
  if (!rows.ok()) return rows.error();
  return !rows->empty();
}

std::int64_t intOf(const DataRow& row, const std::string& column) {
  const auto it = row.find(column);
  if (it == row.end()) return 0;
  const auto* number = std::get_if<std::int64_t>(&it->second);
  return number != nullptr ? *number : 0;
}

}  // namespace

base::Result<bool> TakeQuotaRequest(const base::Context& ctx, Storage& storage, const QuotaDay& day,
                                    std::int64_t limit) {
  if (limit < 1) return false;
  base::Result<bool> counted = writeDay(ctx, storage, kTakeRequest, day, limit);
  if (!counted.ok())
    return base::Errorf("count a request in {}: {}", kProviderQuotaTable, counted.error());
  return *counted;
}

base::Result<void> MarkQuotaUsedUp(const base::Context& ctx, Storage& storage,
                                   const QuotaDay& day) {
  base::Result<bool> marked = writeDay(ctx, storage, kMarkUsedUp, day, std::nullopt);
  if (!marked.ok())
    return base::Errorf("mark a day used up in {}: {}", kProviderQuotaTable, marked.error());
  return {};
}

base::Result<QuotaUsage> ReadQuotaUsage(const base::Context& ctx, Storage& storage,
                                        const QuotaDay& day) {
  base::Result<bool> exists = storage.TableExists(ctx, kProviderQuotaTable);
  if (!exists.ok()) return base::Errorf("read {}: {}", kProviderQuotaTable, exists.error());
  QuotaUsage usage;
  if (!*exists) return usage;
  base::Result<std::vector<DataRow>> rows =
      storage.ExecRows(ctx, kReadUsage, SqlArgs(day.provider, day.key_hash, day.utc_day));
  if (!rows.ok()) return base::Errorf("read {}: {}", kProviderQuotaTable, rows.error());
  if (!rows->empty()) {
    usage.requests = intOf(rows->front(), "requests");
    usage.used_up = intOf(rows->front(), "used_up") != 0;
  }
  return usage;
}

}  // namespace qv::storage
