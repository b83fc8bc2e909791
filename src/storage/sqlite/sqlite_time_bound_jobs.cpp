// Work lists of time-bound runs (one job per specifier, continuing from its latest stored bar), and
// the reads and deletes that fit a series table to a changed list or history window.
#include "base/text.h"
#include "storage/sql_text.h"
#include "storage/sqlite/sqlite_storage.h"
#include "storage/sqlite/transaction.h"
#include "storage/time_bound_work.h"

namespace qv::storage {

// Reads every specifier row of `source` that matches `filter` and turns the rows into jobs through
// JobsOfSpecifiers. It then sets each job's FromWhen to the newest timestamp already stored for
// its specifier, matched on the series' first grouping column. An empty source yields no jobs and
// never touches the series table. A missing series table leaves the jobs as JobsOfSpecifiers built
// them.
base::Result<std::vector<TimeBoundJob>> SqliteStorage::GenerateTimeBoundJobs(
    const base::Context& ctx, const TimeBoundPersistable& series, const SpecifierSource& source,
    const std::string& filter, std::span<const SqlValue> args) {
  base::Result<std::vector<DataRow>> rows = ReadData(ctx, source, filter, args);
  if (!rows.ok()) {
    return base::Errorf("failed to read specifier source '{}': {}", source.TableName(),
                        rows.error());
  }
  if (rows->empty()) return std::vector<TimeBoundJob>{};

  base::Result<std::vector<TimeBoundJob>> listed = JobsOfSpecifiers(*rows, source);
  if (!listed.ok()) return listed.error();
  std::vector<TimeBoundJob> jobs = std::move(listed).value();

  const std::string table = series.TableName();
  base::Result<bool> exists = TableExists(ctx, table);
  if (!exists.ok())
    return base::Errorf("could not check existence of time-bound table {}: {}", table,
                        exists.error());
  if (!*exists) return jobs;

  const std::vector<std::string>& grouping = series.GroupingColumns();
  // The first grouping column serves as the specifier column. An empty list is reported as an
  // error rather than reaching front() on an empty vector.
  if (grouping.empty()) return base::Errorf("time-bound table {} has no grouping columns", table);
  const std::string& group = grouping.front();
  const std::string ts = series.TimestampColumn();

  // Name the conventional (specifier, timestamp) index when the user configured it, so that each
  // lookup is one index seek rather than a plan of SQLite's choosing.
  const std::string conventional = "idx_" + table + "_" + group + "_" + ts;
  // For table "bars", grouping column "symbol" and timestamp "ts", the index looked for is
  // idx_bars_symbol_ts. INDEXED BY is added only when that index exists, since SQLite refuses to
  // prepare a statement that names a missing index.
  std::string query = "SELECT MAX(" + QuoteIdentifier(ts) + ") FROM " + QuoteIdentifier(table);
  if (indexExists(ctx, table, conventional))
    query += " INDEXED BY " + QuoteIdentifier(conventional);
  query += " WHERE " + QuoteIdentifier(group) + " = ?;";

  // One read transaction: every lookup sees the same committed state while the writer goes on.
  base::Result<std::unique_ptr<Transaction>> tx =
      Transaction::Begin(*pool_, ctx, Transaction::Mode::kRead);
  if (!tx.ok()) return tx.error();
  base::Result<Statement> stmt = (*tx)->conn().Prepare(query);
  if (!stmt.ok()) return stmt.error();
  // One prepared statement serves every job: bind the specifier, step once, reset. The query is
  // compiled once however many specifiers there are.
  for (TimeBoundJob& job : jobs) {
    base::Result<void> bound = stmt->Bind(1, std::string_view(job.Specifier));
    // A bind failure is carried into `row` so that both kinds of failure leave through the same
    // error message.
    base::Result<bool> row = bound.ok() ? stmt->Step() : base::Result<bool>(bound.error());
    if (!row.ok())
      return base::Errorf("query last ts for {}: {}", base::Quote(job.Specifier), row.error());
    // MAX always yields one row. That value is NULL when the specifier has no stored bars, and
    // FromWhen is then 0. A stored newest time of 1700 gives FromWhen 1700, the stored value
    // unchanged.
    job.FromWhen = (*row && !stmt->ColumnIsNull(0)) ? stmt->ColumnInt(0) : 0;
    // The reset is needed before the next Bind, which then replaces this job's specifier with the
    // next one.
    stmt->Reset();
  }
  // A failed commit discards the whole list.
  QV_RETURN_IF_ERROR((*tx)->Commit());
  return jobs;
}

// Empty when the series table is missing, or when the query from NewestStoredTimeSql returns no
// row or NULL; otherwise that single value.
base::Result<std::optional<std::int64_t>> SqliteStorage::NewestStoredTime(
    const base::Context& ctx, const TimeBoundPersistable& series) {
  const std::string table = series.TableName();
  base::Result<bool> exists = TableExists(ctx, table);
  if (!exists.ok()) return exists.error();
  if (!*exists) return std::optional<std::int64_t>{};

  // MAX over the whole table would read every row.
  const std::string query = NewestStoredTimeSql(series);
  base::Result<std::unique_ptr<Transaction>> tx =
      Transaction::Begin(*pool_, ctx, Transaction::Mode::kRead);
  if (!tx.ok()) return tx.error();
  base::Result<Statement> stmt = (*tx)->conn().Prepare(query);
  if (!stmt.ok()) return stmt.error();
  base::Result<bool> row = stmt->Step();
  if (!row.ok()) return row.error();
  std::optional<std::int64_t> newest;
  if (*row && !stmt->ColumnIsNull(0)) newest = stmt->ColumnInt(0);
  QV_RETURN_IF_ERROR((*tx)->Commit());
  return newest;
}

// The smallest timestamp stored for one specifier, or 0 when it has none, so a stored first time
// of 0 and an absent series read the same. The table's existence is not checked first, so a
// missing table surfaces as the prepare error.
base::Result<std::int64_t> SqliteStorage::FirstStoredTime(const base::Context& ctx,
                                                          const TimeBoundPersistable& series,
                                                          const std::string& specifier) {
  const std::string query = "SELECT MIN(" + QuoteIdentifier(series.TimestampColumn()) + ") FROM " +
                            QuoteIdentifier(series.TableName()) + " WHERE " +
                            QuoteIdentifier(series.GroupingColumns().front()) + " = ?;";
  base::Result<std::unique_ptr<Transaction>> tx =
      Transaction::Begin(*pool_, ctx, Transaction::Mode::kRead);
  if (!tx.ok()) return tx.error();
  base::Result<Statement> stmt = (*tx)->conn().Prepare(query);
  if (!stmt.ok()) return stmt.error();
  QV_RETURN_IF_ERROR(stmt->Bind(1, std::string_view(specifier)));
  base::Result<bool> row = stmt->Step();
  if (!row.ok()) return row.error();
  const std::int64_t first = *row && !stmt->ColumnIsNull(0) ? stmt->ColumnInt(0) : 0;
  QV_RETURN_IF_ERROR((*tx)->Commit());
  return first;
}

// Deletes every series row whose first-grouping-column value is absent from the source's specifier
// column. The IS NOT NULL filter matters: a single NULL in a NOT IN list makes the test NULL for
// every row, and nothing would be deleted. An empty source list deletes all rows.
base::Result<void> SqliteStorage::DeleteUnlistedSeries(const base::Context& ctx,
                                                       const TimeBoundPersistable& series,
                                                       const SpecifierSource& source) {
  const std::string group = QuoteIdentifier(series.GroupingColumns().front());
  const std::string listed = QuoteIdentifier(source.AsSourceSpecifierColumnName());
  return deleteWhere(ctx, series.TableName(),
                     group + " NOT IN (SELECT " + listed + " FROM " +
                         QuoteIdentifier(source.TableName()) + " WHERE " + listed + " IS NOT NULL)",
                     {});
}

// Deletes rows strictly before `start`: with start 1000, a row at 999 goes and a row at 1000
// stays.
base::Result<void> SqliteStorage::DeleteRowsBefore(const base::Context& ctx,
                                                   const TimeBoundPersistable& series,
                                                   std::int64_t start) {
  const std::vector<SqlValue> args = SqlArgs(start);
  return deleteWhere(ctx, series.TableName(), QuoteIdentifier(series.TimestampColumn()) + " < ?",
                     args);
}

// `condition` is spliced in as raw SQL after WHERE, and `args` bind in order to its ?
// placeholders. The delete runs in its own write transaction, so it waits for a writer turn and is
// rolled back on any failure.
base::Result<void> SqliteStorage::deleteWhere(const base::Context& ctx, const std::string& table,
                                              const std::string& condition,
                                              std::span<const SqlValue> args) {
  base::Result<std::unique_ptr<Transaction>> tx =
      Transaction::Begin(*pool_, ctx, Transaction::Mode::kWrite);
  if (!tx.ok()) return tx.error();
  QV_RETURN_IF_ERROR((*tx)->conn().Exec(
      ctx, "DELETE FROM " + QuoteIdentifier(table) + " WHERE " + condition + ";", args));
  return (*tx)->Commit();
}

}  // namespace qv::storage
