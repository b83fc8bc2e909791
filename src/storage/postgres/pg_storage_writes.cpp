// Row writes of PgStorage: COPY into a temporary table, then one merge into the target.
#include <unordered_map>

#include "storage/period_rows.h"
#include "storage/postgres/pg_ddl.h"
#include "storage/postgres/pg_indexes.h"
#include "storage/postgres/pg_sql_text.h"
#include "storage/postgres/pg_storage.h"
#include "storage/postgres/pg_values.h"
#include "storage/sql_text.h"

namespace qv::storage {
namespace {

// COPY data is handed to libpq in pieces of about this size.
constexpr std::size_t kCopyChunkBytes = 256 * 1024;

// The batch table of a target table: a temporary table of the connection (so writers on other
// connections never share it), emptied at every commit.
std::string batchTable(const std::string& table) {
  return "qv_batch_" + table;
}

std::string createBatchTableSql(const Persistable& kind, const std::string& table) {
  std::string sql = "CREATE TEMP TABLE IF NOT EXISTS " + QuoteIdentifier(batchTable(table)) + " (";
  const std::vector<ColumnDef>& columns = kind.Schema().Columns();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += QuoteIdentifier(columns[i].name) + " " + std::string(PgColumnType(columns[i].type));
  }
  return sql + ") ON COMMIT DELETE ROWS";
}

// "INSERT INTO t (cols) SELECT cols FROM batch ON CONFLICT (key) DO UPDATE SET c = EXCLUDED.c".
std::string mergeSql(const Persistable& kind, const std::string& table) {
  const std::vector<std::string>& columns = kind.ColumnNames();
  const std::vector<std::string>& key = kind.ConflictPK();
  const std::string list = QuoteJoin(columns, ",");
  std::string updates;
  for (const std::string& column : columns) {
    if (std::find(key.begin(), key.end(), column) != key.end()) continue;
    if (!updates.empty()) updates += ",";
    updates += QuoteIdentifier(column) + "=EXCLUDED." + QuoteIdentifier(column);
  }
  std::string sql = "INSERT INTO " + QuoteIdentifier(table) + " (" + list + ") SELECT " + list +
                    " FROM " + QuoteIdentifier(batchTable(table)) + " ON CONFLICT (" +
                    QuoteJoin(key, ",") + ") DO ";
  return sql + (updates.empty() ? "NOTHING" : "UPDATE SET " + updates);
}

// The batch as COPY text lines, each key once: a later row replaces an earlier one with the same
// key, as consecutive upserts would (a single INSERT ... ON CONFLICT may not touch a row twice).
struct CopyLines {
  std::string text;
  std::int64_t rows = 0;
};

base::Result<CopyLines> copyLines(const PersistableList& items, const std::string& table) {
  const Persistable& first = items.at(0);
  const std::size_t column_count = first.ColumnNames().size();
  std::vector<std::size_t> key_columns;
  for (const std::string& column : first.ConflictPK()) {
    const auto& names = first.ColumnNames();
    key_columns.push_back(
        static_cast<std::size_t>(std::find(names.begin(), names.end(), column) - names.begin()));
  }

  // Lines of every row, then the rows that a later row with the same key supersedes.
  std::vector<std::string> lines(items.size());
  std::vector<bool> superseded(items.size(), false);
  std::unordered_map<std::string, std::size_t> last_with_key;
  last_with_key.reserve(items.size());
  std::vector<SqlValue> values;
  std::string key;
  for (std::size_t i = 0; i < items.size(); ++i) {
    values.clear();
    ValueSink sink(values);
    items.at(i).Values(sink);
    if (values.size() != column_count)
      return base::Errorf("{}: row {} yielded {} values for {} columns", table, i, values.size(),
                          column_count);
    std::string& line = lines[i];
    for (std::size_t c = 0; c < values.size(); ++c) {
      if (c > 0) line += '\t';
      AppendCopyField(line, values[c]);
    }
    line += '\n';
    key.clear();
    for (std::size_t c : key_columns) {
      AppendCopyField(key, c < values.size() ? values[c] : SqlValue());
      key += '\t';
    }
    auto [it, inserted] = last_with_key.try_emplace(key, i);
    if (!inserted) {
      superseded[it->second] = true;
      it->second = i;
    }
  }
  CopyLines out;
  std::size_t bytes = 0;
  for (const std::string& line : lines) bytes += line.size();
  out.text.reserve(bytes);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (superseded[i]) continue;
    out.text += lines[i];
    ++out.rows;
  }
  return out;
}

}  // namespace

base::Result<void> PgStorage::WriteDataToTable(const base::Context& ctx,
                                               const PersistableList& items,
                                               const std::string& table, const IndexList& indexes) {
  if (items.empty()) return {};
  const Persistable& first = items.at(0);
  if (first.ColumnNames().empty()) return base::Errorf("persistable {} has no columns", table);
  if (table == first.TableName()) {
    QV_RETURN_IF_ERROR(ensureLiveTableReady(ctx, first, indexes));
  } else {
    base::Result<bool> exists = TableExists(ctx, table);
    if (!exists.ok()) return exists.error();
    if (!*exists) return base::Errorf("staging table \"{}\" does not exist", table);
  }

  base::Result<CopyLines> lines = copyLines(items, table);
  if (!lines.ok()) return lines.error();
  base::Result<PeriodDeletes> deletes = PeriodDeletesOf(items, table);
  if (!deletes.ok()) return deletes.error();
  const std::string copy_sql = "COPY " + QuoteIdentifier(batchTable(table)) + " (" +
                               QuoteJoin(first.ColumnNames(), ",") + ") FROM STDIN";

  base::Result<void> written = inTransaction(ctx, [&](PgConnection& conn) -> base::Result<void> {
    QV_RETURN_IF_ERROR(Ran(conn.Exec(createBatchTableSql(first, table))));
    std::size_t sent = 0;
    base::Result<std::int64_t> copied =
        conn.CopyIn(copy_sql, [&](std::string& chunk) -> base::Result<bool> {
          const std::size_t size = std::min(kCopyChunkBytes, lines->text.size() - sent);
          chunk.assign(lines->text, sent, size);
          sent += size;
          return sent < lines->text.size();
        });
    if (!copied.ok()) return copied.error();
    if (!deletes->args.empty()) {
      const NumberedPlaceholders remove = NumberPlaceholders(deletes->sql);
      for (const std::vector<SqlValue>& args : deletes->args) {
        base::Result<PgResult> removed = conn.ExecParams(remove.sql, PgParamTexts(args));
        if (!removed.ok())
          return base::Errorf("replace partial rows in {}: {}", table, removed.error());
      }
    }
    return Ran(conn.Exec(mergeSql(first, table)));
  });
  if (!written.ok()) return base::Errorf("batch insert into {} failed: {}", table, written.error());
  return {};
}

base::Result<void> PgStorage::ensureLiveTableReady(const base::Context& ctx, const Persistable& row,
                                                   const IndexList& indexes) {
  const std::string table = row.TableName();
  if (isTableVerified(table)) return {};
  base::Result<void> ready = inTransaction(ctx, [&](PgConnection& conn) -> base::Result<void> {
    QV_RETURN_IF_ERROR(lockTableCreation(conn));
    base::Result<PgResult> created = conn.Exec(PgCreateTableSql(row.Schema(), table));
    if (!created.ok()) return base::Errorf("create table {}: {}", table, created.error());
    base::Result<void> indexed = EnsurePgIndexes(conn, table, indexes);
    if (!indexed.ok()) return base::Errorf("ensure indexes {}: {}", table, indexed.error());
    return {};
  });
  if (!ready.ok()) return ready;
  rememberTable(table);
  return {};
}

}  // namespace qv::storage
