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

std::string SeriesScanSQL(const SeriesScan& scan) {
  const std::string series = QuoteIdentifier(scan.series_column);
  const std::string time = QuoteIdentifier(scan.time_column);
  return fmt::format("SELECT {0}, {1} FROM {2}{3} ORDER BY {0}, {1}", series, time,
                     QuoteIdentifier(scan.table),
                     scan.only_series ? fmt::format(" WHERE {} = ?1", series) : "");
}

base::Result<void> ScanSeries(Connection& conn, const base::Context& ctx, const SeriesScan& scan,
                              SeriesScanVisitor& visitor) {
  Connection::ContextScope bound(conn, ctx);
  base::Result<bool> exists = tableExists(conn, ctx, scan.table);
  if (!exists.ok()) return exists.error();
  if (!*exists) return {};
  base::Result<Statement> statement = conn.Prepare(SeriesScanSQL(scan));
  if (!statement.ok()) return statement.error();
  if (scan.only_series) {
    QV_RETURN_IF_ERROR(statement->Bind(1, std::string_view(*scan.only_series)));
  }

  std::string series;  // the current series; `rows` 0 before the first
  std::int64_t previous = 0;
  std::int64_t rows = 0;
  for (;;) {
    base::Result<bool> row = statement->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    const std::string_view name = statement->ColumnText(0);
    const std::int64_t time = statement->ColumnInt(1);
    if (rows == 0 || name != series) {
      if (rows > 0) visitor.EndSeries(previous, rows);
      series.assign(name);
      rows = 0;
      visitor.BeginSeries(series, time);
    } else if (time - previous > scan.pair_distance_ms) {
      visitor.Pair(previous, time);
    }
    previous = time;
    ++rows;
  }
  if (rows > 0) visitor.EndSeries(previous, rows);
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
