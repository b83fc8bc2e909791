/*
 * Reads coverage data from SQLite tables. ScanSeries checks that the table exists, runs the
 * ordered key query from SeriesScanSQL and feeds each row to a SeriesWalk, which turns the sorted
 * stream into BeginSeries, Pair and EndSeries calls and needs Finish after the last row.
 * ReadListSummary counts a list table's rows and reads its fetcher's last refresh from the fetcher
 * state table. Both bind the context for their duration and treat a missing table as empty.
 */
#include "storage/coverage_scan.h"

#include <fmt/format.h>

#include <string>

#include "storage/fetcher_state.h"
#include "storage/sql_text.h"
#include "storage/sqlite/connection.h"

namespace qv::storage {
namespace {

base::Result<bool> tableExists(Connection& conn, const base::Context& ctx,
                               const std::string& table) {
  return conn.HasRow(ctx, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                     SqlArgs(table));
}

}  // namespace

void SeriesWalk::Row(std::string_view series, std::int64_t time) {
  // A new series starts on the first row or when the series text changes, after the previous one
  // is closed. With pair_distance_ms 60000, rows (A,0), (A,60000), (A,180000), (B,5) give
  // BeginSeries(A,0), Pair(60000,180000), EndSeries(180000,3), BeginSeries(B,5); the 60000 gap is
  // not strictly wider, so it makes no pair.
  if (rows_ == 0 || series != series_) {
    if (rows_ > 0) visitor_.EndSeries(previous_, rows_);
    series_.assign(series);
    rows_ = 0;
    visitor_.BeginSeries(series_, time);
  } else if (time - previous_ > pair_distance_ms_) {
    visitor_.Pair(previous_, time);
  }
  previous_ = time;
  ++rows_;
}

// Resetting rows_ makes a second Finish call a no-op.
void SeriesWalk::Finish() {
  if (rows_ > 0) visitor_.EndSeries(previous_, rows_);
  rows_ = 0;
}

std::string SeriesScanSQL(const SeriesScan& scan) {
  const std::string series = QuoteIdentifier(scan.series_column);
  const std::string time = QuoteIdentifier(scan.time_column);
  // One series or all, rows arrive sorted by series then time, which SeriesWalk relies on to see
  // where a series changes.
  return fmt::format("SELECT {0}, {1} FROM {2}{3} ORDER BY {0}, {1}", series, time,
                     QuoteIdentifier(scan.table),
                     scan.only_series ? fmt::format(" WHERE {} = ?1", series) : "");
}

base::Result<void> ScanSeries(Connection& conn, const base::Context& ctx, const SeriesScan& scan,
                              SeriesScanVisitor& visitor) {
  Connection::ContextScope bound(conn, ctx);
  base::Result<bool> exists = tableExists(conn, ctx, scan.table);
  if (!exists.ok()) return exists.error();
  // A missing table gets no visitor call at all, not even an empty series.
  if (!*exists) return {};
  base::Result<Statement> statement = conn.Prepare(SeriesScanSQL(scan));
  if (!statement.ok()) return statement.error();
  if (scan.only_series) {
    QV_RETURN_IF_ERROR(statement->Bind(1, std::string_view(*scan.only_series)));
  }

  SeriesWalk walk(scan, visitor);
  for (;;) {
    base::Result<bool> row = statement->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    walk.Row(statement->ColumnText(0), statement->ColumnInt(1));
  }
  // Reached only when every step succeeded; an error above returns with the current series still
  // open and no EndSeries.
  walk.Finish();
  return {};
}

base::Result<ListSummary> ReadListSummary(Connection& conn, const base::Context& ctx,
                                          const std::string& table, const std::string& source_id) {
  Connection::ContextScope bound(conn, ctx);
  ListSummary summary;
  const auto readInt =
      [&conn](const std::string& sql,
              std::span<const SqlValue> args) -> base::Result<std::optional<std::int64_t>> {
    base::Result<Statement> statement = conn.Prepare(sql);
    if (!statement.ok()) return statement.error();
    QV_RETURN_IF_ERROR(statement->BindAll(args));
    base::Result<bool> row = statement->Step();
    if (!row.ok()) return row.error();
    // No row and a NULL value both come back as an empty optional.
    if (!*row || statement->ColumnIsNull(0)) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(statement->ColumnInt(0));
  };

  base::Result<bool> exists = tableExists(conn, ctx, table);
  if (!exists.ok()) return exists.error();
  if (*exists) {
    auto rows = readInt("SELECT COUNT(*) FROM " + QuoteIdentifier(table), {});
    if (!rows.ok()) return rows.error();
    summary.rows = rows->value_or(0);
  }
  exists = tableExists(conn, ctx, FetcherState::kTableName);
  if (!exists.ok()) return exists.error();
  if (*exists) {
    auto last = readInt(
        fmt::format("SELECT last_updated_ms FROM {} WHERE source_id = ?", FetcherState::kTableName),
        SqlArgs(source_id));
    if (!last.ok()) return last.error();
    // A fetcher that never succeeded has 0 or nothing.
    if (last->value_or(0) > 0) summary.last_refresh_ms = **last;
  }
  return summary;
}

}  // namespace qv::storage
