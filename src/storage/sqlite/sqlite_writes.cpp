// Row writes and whole-table reads of Storage.
#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "storage/period_rows.h"
#include "storage/sql_text.h"
#include "storage/sqlite/sqlite_ddl.h"
#include "storage/sqlite/sqlite_indexes.h"
#include "storage/sqlite/sqlite_storage.h"
#include "storage/sqlite/transaction.h"

namespace qv::storage {
namespace {

// The bound-parameter budget of one statement. Fixed rather than read from the library so that
// statement shapes do not depend on how SQLite was compiled.
constexpr int kMaxBoundValues = 999;

// Linear search, run once per column when the upsert template is built.
bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// "INSERT INTO "t" ("a","b") VALUES {} ON CONFLICT("a") DO UPDATE SET "b" = excluded."b"", split
// around the slot for the placeholder block.
struct UpsertTemplate {
  // Everything before the placeholder block: INSERT INTO, the quoted table and column list, and
  // VALUES.
  std::string head;
  // Everything after the block: the ON CONFLICT target and the SET list.
  std::string tail;

  // Only the placeholder block depends on the batch shape, so one template serves every batch
  // size.
  std::string With(int columns, int rows) const {
    return head + buildPlaceholderBlock(columns, rows) + tail;
  }
};

// On conflict, every column outside `conflict` is overwritten from the incoming row. With columns
// a, b, c and conflict a, the SET list reads "b" = excluded."b", "c" = excluded."c". The conflict
// columns keep their stored values, which match the incoming ones.
UpsertTemplate makeUpsertTemplate(const std::string& table, const std::vector<std::string>& columns,
                                  const std::vector<std::string>& conflict) {
  std::string updates;
  for (const std::string& column : columns) {
    if (contains(conflict, column)) continue;
    if (!updates.empty()) updates.append(", ");
    const std::string quoted = QuoteIdentifier(column);
    updates.append(quoted).append(" = excluded.").append(quoted);
  }
  UpsertTemplate t;
  t.head = "INSERT INTO " + QuoteIdentifier(table) + " (" + QuoteJoin(columns, ",") + ") VALUES ";
  t.tail = " ON CONFLICT(" + QuoteJoin(conflict, ",") + ") DO UPDATE SET " + updates;
  return t;
}

// Runs `sql` with `args` bound to its end; every row it yields, keyed by column name.
base::Result<std::vector<DataRow>> readRows(const base::Context& ctx, Connection& conn,
                                            const std::string& sql,
                                            std::span<const SqlValue> args) {
  // Binds the connection to ctx while the rows are read, so Step fails with the context's error
  // once that context has ended.
  Connection::ContextScope scope(conn, ctx);
  base::Result<Statement> stmt = conn.Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  QV_RETURN_IF_ERROR(stmt->BindAll(args));

  std::vector<DataRow> rows;
  const int column_count = stmt->ColumnCount();
  std::vector<std::string> names;
  // Column names are read once, before stepping, and every row is keyed by the same names in
  // result order.
  for (int i = 0; i < column_count; ++i) names.push_back(stmt->ColumnName(i));
  for (;;) {
    base::Result<bool> step = stmt->Step();
    if (!step.ok()) return step.error();
    // Step returning false means the result set is done; the rows collected so far are the whole
    // result.
    if (!*step) return rows;
    DataRow& out = rows.emplace_back();
    for (int i = 0; i < column_count; ++i)
      out.emplace(names[static_cast<std::size_t>(i)], stmt->Column(i));
  }
}

// Deletes, for every row that names its period, the other rows of its series timed within that
// period.
base::Result<void> deleteOtherRowsOfPeriods(Connection& conn, const PersistableList& items,
                                            const std::string& table) {
  // PeriodDeletesOf supplies one SQL text and an argument set per delete. The statement is
  // prepared once and run for each set, and Run leaves it reset so it can be bound again.
  base::Result<PeriodDeletes> deletes = PeriodDeletesOf(items, table);
  if (!deletes.ok()) return deletes.error();
  // No row names a period, so nothing is prepared.
  if (deletes->args.empty()) return {};
  base::Result<Statement> remove = conn.Prepare(deletes->sql);
  if (!remove.ok()) return base::Errorf("replace partial rows in {}: {}", table, remove.error());
  for (const std::vector<SqlValue>& args : deletes->args) {
    base::Result<void> bound = remove->BindAll(args);
    base::Result<void> ran = bound.ok() ? remove->Run() : bound;
    if (!ran.ok()) return base::Errorf("replace partial rows in {}: {}", table, ran.error());
  }
  return {};
}

}  // namespace

// Writes `items` into `table`, which is either their own live table or a staging table. The live
// table is created and indexed on first use. A staging table must already exist, as
// PrepareStagingTable makes it. Empty `items` writes nothing and creates nothing.
base::Result<void> SqliteStorage::WriteDataToTable(const base::Context& ctx,
                                                   const PersistableList& items,
                                                   const std::string& table,
                                                   const IndexList& indexes) {
  if (items.empty()) return {};
  const Persistable& first = items.at(0);
  if (first.ColumnNames().empty()) return base::Errorf("persistable {} has no columns", table);
  if (table == first.TableName()) {
    // This takes the writer lock of the same gate, so it runs before the reader lock below is
    // held.
    QV_RETURN_IF_ERROR(ensureLiveTableReady(ctx, first, indexes));
  } else {
    base::Result<bool> exists = TableExists(ctx, table);
    if (!exists.ok()) return exists.error();
    if (!*exists) return base::Errorf("staging table {} does not exist", base::Quote(table));
  }
  // Shared with ReadData, and exclusive with the table creation in ensureLiveTableReady.
  base::ReaderLock gate_lock(gate(table));
  return upsertInTransaction(ctx, items, table);
}

// Upserts every item in batches inside one write transaction, after the period deletes, so either
// all of it commits or none does. Column names and the conflict key come from the first item, and
// every item must yield exactly that many values.
base::Result<void> SqliteStorage::upsertInTransaction(const base::Context& ctx,
                                                      const PersistableList& items,
                                                      const std::string& table) {
  const Persistable& first = items.at(0);
  const std::vector<std::string>& columns = first.ColumnNames();
  const int column_count = static_cast<int>(columns.size());
  // Fits as many rows as the 999-value budget allows: 7 columns give 142 rows (994 values). With
  // more than 999 columns a batch still holds one row.
  const int batch_rows = std::max(1, kMaxBoundValues / column_count);
  const UpsertTemplate upsert = makeUpsertTemplate(table, columns, first.ConflictPK());

  base::Result<std::unique_ptr<Transaction>> tx =
      Transaction::Begin(*pool_, ctx, Transaction::Mode::kWrite);
  if (!tx.ok()) return tx.error();
  Connection& conn = (*tx)->conn();
  // Runs in the same transaction before the upserts, so a failed upsert also undoes these deletes.
  QV_RETURN_IF_ERROR(deleteOtherRowsOfPeriods(conn, items, table));

  // At most two shapes per call: the full batch (prepared first, whatever the item count) and
  // the remainder. Both are finalized when they go out of scope, however the call ends.
  base::Result<Statement> full = conn.Prepare(upsert.With(column_count, batch_rows));
  if (!full.ok()) return full.error();
  std::optional<Statement> remainder;

  const std::size_t total = items.size();
  // With 300 items and 142-row batches, the starts are 0, 142 and 284 and the row counts 142, 142
  // and 16. Only the last batch needs the remainder shape.
  for (std::size_t start = 0; start < total; start += static_cast<std::size_t>(batch_rows)) {
    const std::size_t rows = std::min(total - start, static_cast<std::size_t>(batch_rows));
    // The full-batch statement is reused: Run leaves it reset, and every parameter is bound again
    // for the next batch.
    Statement* stmt = &*full;
    if (rows != static_cast<std::size_t>(batch_rows)) {
      base::Result<Statement> prepared =
          conn.Prepare(upsert.With(column_count, static_cast<int>(rows)));
      if (!prepared.ok()) return prepared.error();
      // Only the final batch can be short, so the remainder is prepared at most once.
      remainder.emplace(std::move(prepared).value());
      stmt = &*remainder;
    }
    // The rows bind straight to the statement; their text is bound as views, valid until the
    // statement has run because `items` outlives the call.
    ValueSink binder = stmt->Binder();
    for (std::size_t i = start; i < start + rows; ++i) {
      const int before = binder.Count();
      items.at(i).Values(binder);
      // A row yielding too few or too many values fails the call before this batch runs. Earlier
      // batches of the call roll back with the transaction when it goes out of scope.
      if (binder.Count() - before != column_count) {
        return base::Errorf("batch insert into {} failed: {}", table,
                            base::Errorf("row {} yielded {} values for {} columns", i,
                                         binder.Count() - before, columns.size()));
      }
    }
    // The sink collects bind errors silently; this surfaces the first one before the statement
    // runs.
    base::Result<void> bound = stmt->BindResult(binder);
    base::Result<void> ran = bound.ok() ? stmt->Run() : bound;
    if (!ran.ok()) return base::Errorf("batch insert into {} failed: {}", table, ran.error());
  }
  return (*tx)->Commit();
}

// Creates the table and brings its indexes in line with `indexes`, in one write transaction,
// unless the table is already remembered as verified.
base::Result<void> SqliteStorage::ensureLiveTableReady(const base::Context& ctx,
                                                       const Persistable& row,
                                                       const IndexList& indexes) {
  const std::string table = row.TableName();
  if (IsTableVerified(table)) return {};
  base::WriterLock gate_lock(gate(table));
  // Checked again under the writer lock, because another caller may have created the table while
  // this one waited.
  if (IsTableVerified(table)) return {};

  base::Result<std::unique_ptr<Transaction>> tx =
      Transaction::Begin(*pool_, ctx, Transaction::Mode::kWrite);
  if (!tx.ok()) return tx.error();
  base::Result<void> created = (*tx)->conn().Exec(ctx, SqliteCreateTableSql(row.Schema(), table));
  if (!created.ok()) return base::Errorf("create table {}: {}", table, created.error());
  base::Result<void> indexed = ensureIndexesMatchWith(ctx, (*tx)->conn(), table, indexes);
  if (!indexed.ok()) return base::Errorf("ensure indexes {}: {}", table, indexed.error());
  QV_RETURN_IF_ERROR((*tx)->Commit());
  // The table is remembered only after the commit, so a failed attempt is retried by the next
  // call.
  rememberTable(table);
  return {};
}

// Selects the row type's columns from its table. A non-empty `filter` is spliced in raw after
// WHERE, with `args` bound to its placeholders; an empty filter reads every row. Runs on a pooled
// connection, outside any explicit transaction, under the table's reader lock.
base::Result<std::vector<DataRow>> SqliteStorage::ReadData(const base::Context& ctx,
                                                           const Persistable& row,
                                                           const std::string& filter,
                                                           std::span<const SqlValue> args) {
  const std::string table = row.TableName();
  base::ReaderLock gate_lock(gate(table));

  const std::vector<std::string>& columns = row.ColumnNames();
  std::string query = "SELECT " + QuoteJoin(columns, ",") + " FROM " + QuoteIdentifier(table);
  if (!filter.empty()) query += " WHERE " + filter;

  base::Result<PooledConnection> conn = pool_->Acquire(ctx);
  if (!conn.ok()) return base::Errorf("read {}: {}", table, conn.error());
  base::Result<std::vector<DataRow>> rows = readRows(ctx, **conn, query, args);
  if (!rows.ok()) return base::Errorf("read {}: {}", table, rows.error());
  return rows;
}

base::Result<std::vector<DataRow>> SqliteStorage::ExecRows(const base::Context& ctx,
                                                           const std::string& sql,
                                                           std::span<const SqlValue> args) {
  // Takes a writer turn before the connection, so statements run here, which may write, are
  // serialized with write transactions. The turn is held until the call returns.
  base::Result<WriteTurns::Turn> turn = pool_->Writers().Take(ctx);
  if (!turn.ok()) return turn.error();
  base::Result<PooledConnection> conn = pool_->Acquire(ctx);
  if (!conn.ok()) return conn.error();
  return readRows(ctx, **conn, sql, args);
}

// Creates the staging table from `kind`'s schema, then deletes any rows it holds, both in one Exec
// call.
base::Result<void> SqliteStorage::PrepareStagingTable(const base::Context& ctx,
                                                      const Persistable& kind,
                                                      const std::string& staging) {
  return Exec(ctx, SqliteCreateTableSql(kind.Schema(), staging) + ";\nDELETE FROM " +
                       QuoteIdentifier(staging) + ";");
}

// A default FetcherState supplies the table name and schema. The table is created if missing, then
// read whole. States are keyed by SourceID, and a later row with the same SourceID replaces an
// earlier one.
base::Result<std::map<std::string, FetcherState>> SqliteStorage::ReadAllFetcherStates(
    const base::Context& ctx) {
  const FetcherState zero;
  base::Result<void> ready = ensureLiveTableReady(ctx, zero, {});
  if (!ready.ok())
    return base::Errorf("could not ensure fetcher state table exists: {}", ready.error());
  base::Result<std::vector<DataRow>> rows = ReadData(ctx, zero, "");
  if (!rows.ok()) return base::Errorf("failed to read fetcher states: {}", rows.error());

  std::map<std::string, FetcherState> states;
  for (DataRow& row : *rows) {
    FetcherState state = FetcherState::FromRow(row);
    states[state.SourceID] = std::move(state);
  }
  return states;
}

}  // namespace qv::storage
