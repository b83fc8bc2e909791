/*
 * Reads what a PostgreSQL database holds through a leased connection. ScanSeries streams a table's
 * series and time columns, ordered by series and then time, through COPY ... TO STDOUT in text
 * format. It feeds each row to a SeriesWalk and finishes the walk only when the whole stream
 * succeeded. ReadListSummary counts a table's rows and reads one source's last update time from
 * the fetcher state table. Both keep a PgStatementCancel for the context on the lease while they
 * run, and a missing table yields no rows instead of an error.
 */
#include "storage/postgres/pg_coverage_source.h"

#include <libpq-fe.h>

#include <charconv>
#include <memory>

#include "storage/fetcher_state.h"
#include "storage/postgres/pg_copy_data.h"
#include "storage/postgres/pg_statement_cancel.h"
#include "storage/sql_text.h"

namespace qv::storage {
namespace {

base::Result<bool> tableExists(PgConnection& conn, const std::string& table) {
  // The name is passed quoted so that to_regclass resolves it exactly as the later statements do;
  // it gives NULL for a missing table rather than failing.
  const std::optional<std::string> params[] = {QuoteIdentifier(table)};
  base::Result<PgResult> found = conn.ExecParams("SELECT to_regclass($1) IS NOT NULL", params);
  if (!found.ok()) return found.error();
  // "t" is how PostgreSQL's text format writes boolean true.
  return found->Text(0, 0) == "t";
}

// `text` as an SQL string constant.
base::Result<std::string> literal(PgConnection& conn, const std::string& text) {
  // PQescapeLiteral returns a string the caller frees with PQfreemem, or null with the reason in
  // the connection's error message.
  std::unique_ptr<char, decltype(&PQfreemem)> quoted(
      PQescapeLiteral(conn.handle(), text.data(), text.size()), &PQfreemem);
  if (quoted == nullptr) return base::Error(PQerrorMessage(conn.handle()));
  return std::string(quoted.get());
}

// The error that ends a pass: the context's when it ended (the server was told to stop).
base::Error failure(const base::Context& ctx, const base::Error& error) {
  // When the context ended, the server's message (such as the cancel error) gets the context's
  // error appended, and the context's error is passed along with it.
  if (ctx.Done()) return base::Error(fmt::format("{} ({})", error, *ctx.Err()), *ctx.Err());
  return error;
}

}  // namespace

base::Result<void> PgCoverageSource::ScanSeries(const base::Context& ctx, const SeriesScan& scan,
                                                SeriesScanVisitor& visitor) {
  PgConnection& conn = *lease_;
  base::Result<bool> exists = tableExists(conn, scan.table);
  if (!exists.ok()) return exists.error();
  // A missing table is an empty scan: nothing is visited and Finish is not called.
  if (!*exists) return {};
  const std::string series = QuoteIdentifier(scan.series_column);
  const std::string time = QuoteIdentifier(scan.time_column);
  std::string where;
  if (scan.only_series) {
    // COPY takes no bind parameters, so the series name is embedded as an escaped literal.
    base::Result<std::string> quoted = literal(conn, *scan.only_series);
    if (!quoted.ok()) return quoted.error();
    where = " WHERE " + series + " = " + *quoted;
  }
  const std::string copy =
      fmt::format("COPY (SELECT {0}, {1} FROM {2}{3} ORDER BY {0}, {1}) TO STDOUT", series, time,
                  QuoteIdentifier(scan.table), where);

  // Set up before the statement is sent, so a context that ends during the stream cancels it.
  PgStatementCancel cancel(ctx, lease_);
  if (PQsendQuery(conn.handle(), copy.c_str()) == 0)
    return failure(ctx, base::Error(PQerrorMessage(conn.handle())));
  std::unique_ptr<PGresult, decltype(&PQclear)> started(PQgetResult(conn.handle()), &PQclear);
  // Anything but COPY_OUT means the statement failed; the remaining results are drained so that
  // the connection can run the next statement.
  if (started == nullptr || PQresultStatus(started.get()) != PGRES_COPY_OUT) {
    base::Error error(started != nullptr ? PQresultErrorMessage(started.get())
                                         : PQerrorMessage(conn.handle()));
    while (PGresult* rest = PQgetResult(conn.handle())) PQclear(rest);
    return failure(ctx, error);
  }

  SeriesWalk walk(scan, visitor);
  PgTextCopyReader reader(2);
  std::optional<base::Error> broken;
  for (;;) {
    char* line = nullptr;
    // The 0 makes the call block until a row, the end or an error arrives.
    const int size = PQgetCopyData(conn.handle(), &line, 0);
    if (size < 0) break;  // -1: the end of the data; -2: an error, in the result below
    std::unique_ptr<char, decltype(&PQfreemem)> owned(line, &PQfreemem);
    // After a malformed line the rest is still read, and the error is reported only after the
    // server's final result.
    if (broken) continue;  // read on to the end, so that the connection stays usable
    base::Result<void> read = reader.Read(std::string_view(line, static_cast<std::size_t>(size)));
    if (!read.ok()) {
      broken = read.error();
      continue;
    }
    const PgField name = reader.Fields()[0];
    const PgField stamp = reader.Fields()[1];
    std::int64_t value = 0;
    // A time that does not parse leaves value at 0, which is passed to the walk as is.
    std::from_chars(stamp.data, stamp.data + stamp.size, value);
    walk.Row(std::string_view(name.data, static_cast<std::size_t>(name.size)), value);
  }
  // The final result tells whether the COPY completed; a -2 from PQgetCopyData shows up here as an
  // error.
  std::unique_ptr<PGresult, decltype(&PQclear)> finished(PQgetResult(conn.handle()), &PQclear);
  const bool ok = finished != nullptr && PQresultStatus(finished.get()) == PGRES_COMMAND_OK;
  base::Error error(finished != nullptr ? PQresultErrorMessage(finished.get())
                                        : PQerrorMessage(conn.handle()));
  while (PGresult* rest = PQgetResult(conn.handle())) PQclear(rest);
  // A server or cancel error takes precedence over a malformed line.
  if (!ok) return failure(ctx, error);
  if (broken) return *broken;
  walk.Finish();
  return {};
}

base::Result<ListSummary> PgCoverageSource::ReadListSummary(const base::Context& ctx,
                                                            const std::string& table,
                                                            const std::string& source_id) {
  PgConnection& conn = *lease_;
  // One cancel registration covers all four statements below.
  PgStatementCancel cancel(ctx, lease_);
  ListSummary summary;
  base::Result<bool> exists = tableExists(conn, table);
  if (!exists.ok()) return failure(ctx, exists.error());
  if (*exists) {
    base::Result<PgResult> rows = conn.Exec("SELECT count(*) FROM " + QuoteIdentifier(table));
    if (!rows.ok()) return failure(ctx, rows.error());
    base::Result<std::int64_t> count = rows->Int64(0, 0);
    if (!count.ok()) return count.error();
    summary.rows = *count;
  }
  exists = tableExists(conn, FetcherState::kTableName);
  if (!exists.ok()) return failure(ctx, exists.error());
  if (*exists) {
    const std::optional<std::string> params[] = {source_id};
    base::Result<PgResult> last =
        conn.ExecParams("SELECT last_updated_ms FROM " + QuoteIdentifier(FetcherState::kTableName) +
                            " WHERE source_id = $1",
                        params);
    if (!last.ok()) return failure(ctx, last.error());
    // With no row for the source, or a NULL value, last_refresh_ms stays unset.
    if (last->Rows() > 0 && !last->IsNull(0, 0)) {
      base::Result<std::int64_t> value = last->Int64(0, 0);
      // A fetcher that never succeeded has 0 or nothing.
      if (value.ok() && *value > 0) summary.last_refresh_ms = *value;
    }
  }
  return summary;
}

}  // namespace qv::storage
