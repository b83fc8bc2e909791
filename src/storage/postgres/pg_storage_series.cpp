// Work lists of time-bound runs, and the reads and deletes that fit a series table to a changed
// list or history window, on PostgreSQL.
#include "base/text.h"
#include "storage/postgres/pg_storage.h"
#include "storage/postgres/pg_values.h"
#include "storage/sql_text.h"
#include "storage/time_bound_work.h"

namespace qv::storage {

// Builds one job per specifier row of the source, then sets each job's FromWhen to the newest
// stored timestamp for that specifier. An empty source returns an empty list before the series
// table is looked at, and a missing series table returns the jobs unchanged.
base::Result<std::vector<TimeBoundJob>> PgStorage::GenerateTimeBoundJobs(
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
  std::vector<std::string> specifiers;
  specifiers.reserve(jobs.size());
  for (const TimeBoundJob& job : jobs) specifiers.push_back(job.Specifier);

  const std::string table = series.TableName();
  base::Result<bool> exists = TableExists(ctx, table);
  if (!exists.ok())
    return base::Errorf("could not check existence of time-bound table {}: {}", table,
                        exists.error());
  if (!*exists) return jobs;
  const std::vector<std::string>& grouping = series.GroupingColumns();
  if (grouping.empty()) return base::Errorf("time-bound table {} has no grouping columns", table);

  // One statement, one snapshot: per specifier a backward seek on the (specifier, timestamp) key.
  const std::string query = "SELECT (SELECT max(" + QuoteIdentifier(series.TimestampColumn()) +
                            ") FROM " + QuoteIdentifier(table) + " WHERE " +
                            QuoteIdentifier(grouping.front()) +
                            " = s.specifier) FROM unnest($1::text[]) WITH ORDINALITY "
                            "AS s(specifier, n) ORDER BY s.n";
  // The specifiers travel as one text-array parameter. WITH ORDINALITY and ORDER BY s.n return
  // rows in the jobs' order, so row r belongs to jobs[r]: for specifiers ["b", "a"], row 0 holds
  // b's newest time.
  const std::optional<std::string> params[] = {PgTextArray(specifiers)};
  QV_RETURN_IF_ERROR(onConnection(ctx, [&](PgConnection& conn) -> base::Result<void> {
    base::Result<PgResult> latest = conn.ExecParams(query, params);
    if (!latest.ok()) return base::Errorf("query last ts of {}: {}", table, latest.error());
    // Guards the indexing below: a row count that differs from the number of jobs would pair
    // timestamps with the wrong specifiers.
    if (latest->Rows() != static_cast<int>(jobs.size()))
      return base::Errorf("query last ts of {}: {} rows for {} specifiers", table, latest->Rows(),
                          jobs.size());
    for (int r = 0; r < latest->Rows(); ++r) {
      // A null max means the specifier has no stored rows, so that job keeps its default FromWhen.
      if (latest->IsNull(r, 0)) continue;
      base::Result<std::int64_t> ts = latest->Int64(r, 0);
      if (!ts.ok()) return ts.error();
      jobs[static_cast<std::size_t>(r)].FromWhen = *ts;
    }
    return {};
  }));
  return jobs;
}

base::Result<std::optional<std::int64_t>> PgStorage::NewestStoredTime(
    const base::Context& ctx, const TimeBoundPersistable& series) {
  const std::string table = series.TableName();
  base::Result<bool> exists = TableExists(ctx, table);
  if (!exists.ok()) return exists.error();
  // A missing table is not an error here: it yields an empty optional, as does a table with no
  // timestamps.
  if (!*exists) return std::optional<std::int64_t>{};

  const std::string query = NewestStoredTimeSql(series);
  std::optional<std::int64_t> newest;
  QV_RETURN_IF_ERROR(onConnection(ctx, [&](PgConnection& conn) -> base::Result<void> {
    base::Result<PgResult> found = conn.Exec(query);
    if (!found.ok()) return found.error();
    if (found->Rows() == 0 || found->IsNull(0, 0)) return {};
    base::Result<std::int64_t> value = found->Int64(0, 0);
    if (!value.ok()) return value.error();
    newest = *value;
    return {};
  }));
  return newest;
}

base::Result<std::int64_t> PgStorage::FirstStoredTime(const base::Context& ctx,
                                                      const TimeBoundPersistable& series,
                                                      const std::string& specifier) {
  // No existence check here, unlike NewestStoredTime: a missing table makes the query, and so the
  // call, fail.
  const std::string query = "SELECT min(" + QuoteIdentifier(series.TimestampColumn()) + ") FROM " +
                            QuoteIdentifier(series.TableName()) + " WHERE " +
                            QuoteIdentifier(series.GroupingColumns().front()) + " = $1";
  const std::optional<std::string> params[] = {specifier};
  // Returned unchanged when the specifier has no rows, so an empty series reads as 0.
  std::int64_t first = 0;
  QV_RETURN_IF_ERROR(onConnection(ctx, [&](PgConnection& conn) -> base::Result<void> {
    base::Result<PgResult> found = conn.ExecParams(query, params);
    if (!found.ok()) return found.error();
    if (found->Rows() == 0 || found->IsNull(0, 0)) return {};
    base::Result<std::int64_t> value = found->Int64(0, 0);
    if (!value.ok()) return value.error();
    first = *value;
    return {};
  }));
  return first;
}

base::Result<void> PgStorage::DeleteUnlistedSeries(const base::Context& ctx,
                                                   const TimeBoundPersistable& series,
                                                   const SpecifierSource& source) {
  const std::string group = QuoteIdentifier(series.GroupingColumns().front());
  const std::string listed = QuoteIdentifier(source.AsSourceSpecifierColumnName());
  // The IS NOT NULL filter matters: NOT IN against a list containing a NULL is never true, so one
  // null specifier in the source would make the delete remove nothing.
  const std::string sql = "DELETE FROM " + QuoteIdentifier(series.TableName()) + " WHERE " + group +
                          " NOT IN (SELECT " + listed + " FROM " +
                          QuoteIdentifier(source.TableName()) + " WHERE " + listed +
                          " IS NOT NULL)";
  return Exec(ctx, sql);
}

base::Result<void> PgStorage::DeleteRowsBefore(const base::Context& ctx,
                                               const TimeBoundPersistable& series,
                                               std::int64_t start) {
  // start is sent as decimal text. The comparison is strict, so with start 1000 a row at 999 is
  // deleted and a row at 1000 is kept.
  const std::optional<std::string> params[] = {std::to_string(start)};
  return onConnection(ctx, [&](PgConnection& conn) {
    return Ran(conn.ExecParams("DELETE FROM " + QuoteIdentifier(series.TableName()) + " WHERE " +
                                   QuoteIdentifier(series.TimestampColumn()) + " < $1",
                               params));
  });
}

}  // namespace qv::storage
