// Row writes of PgStorage: COPY straight into the target when no row of the batch can meet a
// stored one, else COPY into a temporary table and one merge into the target.
#include <algorithm>
#include <optional>

#include "storage/period_rows.h"
#include "storage/postgres/pg_copy_batch.h"
#include "storage/postgres/pg_ddl.h"
#include "storage/postgres/pg_indexes.h"
#include "storage/postgres/pg_sql_text.h"
#include "storage/postgres/pg_storage.h"
#include "storage/postgres/pg_values.h"
#include "storage/sql_text.h"

namespace qv::storage {
namespace {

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

// "INSERT INTO t AS s (cols) SELECT cols FROM batch ON CONFLICT (key) DO UPDATE SET
// c = EXCLUDED.c WHERE (s.c) IS DISTINCT FROM (EXCLUDED.c)": a stored row that the batch repeats
// as it is (the latest bar of a series fetched again) keeps its version, so that it costs no new
// row version, index entries or WAL, and leaves no dead row behind.
std::string mergeSql(const Persistable& kind, const std::string& table) {
  const std::vector<std::string>& columns = kind.ColumnNames();
  const std::vector<std::string>& key = kind.ConflictPK();
  const std::string list = QuoteJoin(columns, ",");
  std::string updates;
  std::string stored;
  std::string excluded;
  for (const std::string& column : columns) {
    if (std::find(key.begin(), key.end(), column) != key.end()) continue;
    if (!updates.empty()) {
      updates += ",";
      stored += ",";
      excluded += ",";
    }
    const std::string quoted = QuoteIdentifier(column);
    updates += quoted + "=EXCLUDED." + quoted;
    stored += "qv_stored." + quoted;
    excluded += "EXCLUDED." + quoted;
  }
  std::string sql = "INSERT INTO " + QuoteIdentifier(table) + " AS qv_stored (" + list +
                    ") SELECT " + list + " FROM " + QuoteIdentifier(batchTable(table)) +
                    " ON CONFLICT (" + QuoteJoin(key, ",") + ") DO ";
  if (updates.empty()) return sql + "NOTHING";
  return sql + "UPDATE SET " + updates + " WHERE (" + stored + ") IS DISTINCT FROM (" + excluded +
         ")";
}

// Whether no stored row of `table` can share a key with the batch: the table holds no row in
// the batch's key range, or none at all when the batch has no such range.
base::Result<bool> cannotConflict(PgConnection& conn, const Persistable& kind,
                                  const std::string& table, const PgCopyBatch& batch) {
  const std::optional<PgKeyRange>& range = batch.KeyRange();
  if (!range) {
    base::Result<PgResult> any = conn.Exec("SELECT 1 FROM " + QuoteIdentifier(table) + " LIMIT 1");
    if (!any.ok()) return any.error();
    return any->Rows() == 0;
  }
  const std::vector<std::string>& key = kind.ConflictPK();
  std::string sql = "SELECT 1 FROM " + QuoteIdentifier(table) + " WHERE ";
  std::vector<std::optional<std::string>> params(range->leading.begin(), range->leading.end());
  for (std::size_t k = 0; k + 1 < key.size(); ++k)
    sql += QuoteIdentifier(key[k]) + " = $" + std::to_string(k + 1) + " AND ";
  sql += QuoteIdentifier(key.back()) + " BETWEEN $" + std::to_string(params.size() + 1) + " AND $" +
         std::to_string(params.size() + 2) + " LIMIT 1";
  params.emplace_back(std::to_string(range->low));
  params.emplace_back(std::to_string(range->high));
  base::Result<PgResult> found = conn.ExecParams(sql, params);
  if (!found.ok()) return found.error();
  return found->Rows() == 0;
}

base::Result<void> copyIn(PgConnection& conn, const std::string& target, const PgCopyBatch& batch) {
  base::Result<std::int64_t> copied = conn.CopyIn(batch.CopySql(target), batch.Producer());
  if (!copied.ok()) return copied.error();
  return {};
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

  base::Result<PgCopyBatch> batch = PgCopyBatch::Plan(items, table);
  if (!batch.ok()) return batch.error();
  base::Result<PeriodDeletes> deletes = PeriodDeletesOf(items, table);
  if (!deletes.ok()) return deletes.error();

  base::Result<void> written = inTransaction(ctx, [&](PgConnection& conn) -> base::Result<void> {
    if (!deletes->args.empty()) {
      const NumberedPlaceholders remove = NumberPlaceholders(deletes->sql);
      for (const std::vector<SqlValue>& args : deletes->args) {
        base::Result<PgResult> removed = conn.ExecParams(remove.sql, PgParamTexts(args));
        if (!removed.ok())
          return base::Errorf("replace partial rows in {}: {}", table, removed.error());
      }
    }
    // A batch that meets no stored row goes straight into the table, as fast as the server
    // takes rows in; the merge costs a second write of every row. Should a row arrive from
    // elsewhere in between, the COPY fails on its key and the batch is merged after all.
    base::Result<bool> direct = cannotConflict(conn, first, table, *batch);
    if (!direct.ok()) return direct.error();
    if (*direct) {
      QV_RETURN_IF_ERROR(Ran(conn.Exec("SAVEPOINT qv_direct_copy")));
      base::Result<void> copied = copyIn(conn, table, *batch);
      if (copied.ok() || ctx.Done()) return copied;
      base::Result<PgResult> rolled_back = conn.Exec("ROLLBACK TO SAVEPOINT qv_direct_copy");
      if (!rolled_back.ok())
        return base::Errorf("{}; rolling back to before it: {}", copied.error(),
                            rolled_back.error());
    }
    QV_RETURN_IF_ERROR(Ran(conn.Exec(createBatchTableSql(first, table))));
    QV_RETURN_IF_ERROR(copyIn(conn, batchTable(table), *batch));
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
