#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace qv::storage {

class Connection;

// What ScanSeries reads: the series of one table keyed by (series, time), such as a bars table
// and its (ticker, timestamp_ms) key.
struct SeriesScan {
  std::string table;
  std::string series_column;  // "ticker", "symbol"
  std::string time_column;    // "timestamp_ms"
  // Only consecutive times of a series further apart than this are reported as pairs.
  std::int64_t pair_distance_ms = 0;
  // One series only; every series when unset.
  std::optional<std::string> only_series;
};

// Receives what one pass over a table finds, series by series in key order.
class SeriesScanVisitor {
 public:
  virtual ~SeriesScanVisitor() = default;
  // A series begins at its earliest time. `series` is valid during the call only.
  virtual void BeginSeries(std::string_view series, std::int64_t first) = 0;
  // Two consecutive times of the current series further apart than the scan's distance.
  virtual void Pair(std::int64_t earlier, std::int64_t later) = 0;
  // The current series ends at its latest time, after `rows` rows.
  virtual void EndSeries(std::int64_t last, std::int64_t rows) = 0;
};

// Turns the (series, time) rows of one pass, in key order, into the visitor's calls.
class SeriesWalk {
 public:
  SeriesWalk(const SeriesScan& scan, SeriesScanVisitor& visitor)
      : pair_distance_ms_(scan.pair_distance_ms), visitor_(visitor) {}
  void Row(std::string_view series, std::int64_t time);
  // After the last row.
  void Finish();

 private:
  const std::int64_t pair_distance_ms_;
  SeriesScanVisitor& visitor_;
  std::string series_;  // the current series; `rows_` 0 before the first
  std::int64_t previous_ = 0;
  std::int64_t rows_ = 0;
};

// The statement ScanSeries runs: the key's columns in key order, with ?1 bound to the series
// when the scan asks for one. The (series, time) key covers it, so SQLite walks that index once
// and sorts nothing.
std::string SeriesScanSQL(const SeriesScan& scan);

// One ordered pass over the key of `scan.table` on `conn`, handing `visitor` each series' bounds,
// row count and wide pairs as they stream past; memory stays the same however large the table.
// (A window function such as LAG would do the same work in SQL, but SQLite routes every row of a
// window through a temporary table, which makes the pass many times slower.) A table that does
// not exist yet holds no series. `ctx` is bound for the pass: when it ends the pass stops with an
// error wrapping the context's.
base::Result<void> ScanSeries(Connection& conn, const base::Context& ctx, const SeriesScan& scan,
                              SeriesScanVisitor& visitor);

// What a list table holds: its row count (0 when the table does not exist yet) and when its
// fetcher's last successful run finished, from "_fetcher_state" (nothing before the first).
struct ListSummary {
  std::int64_t rows = 0;
  std::optional<std::int64_t> last_refresh_ms;
};
base::Result<ListSummary> ReadListSummary(Connection& conn, const base::Context& ctx,
                                          const std::string& table, const std::string& source_id);

// Where a coverage report reads its tables: one connection of the database in use.
class CoverageSource {
 public:
  virtual ~CoverageSource() = default;
  // As ScanSeries and ReadListSummary above.
  virtual base::Result<void> ScanSeries(const base::Context& ctx, const SeriesScan& scan,
                                        SeriesScanVisitor& visitor) = 0;
  virtual base::Result<ListSummary> ReadListSummary(const base::Context& ctx,
                                                    const std::string& table,
                                                    const std::string& source_id) = 0;
};

// The source of an SQLite connection, which must outlive it.
class SqliteCoverageSource final : public CoverageSource {
 public:
  explicit SqliteCoverageSource(Connection& conn) : conn_(conn) {}
  base::Result<void> ScanSeries(const base::Context& ctx, const SeriesScan& scan,
                                SeriesScanVisitor& visitor) override {
    return storage::ScanSeries(conn_, ctx, scan, visitor);
  }
  base::Result<ListSummary> ReadListSummary(const base::Context& ctx, const std::string& table,
                                            const std::string& source_id) override {
    return storage::ReadListSummary(conn_, ctx, table, source_id);
  }

 private:
  Connection& conn_;
};

}  // namespace qv::storage
