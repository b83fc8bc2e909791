#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/gap_measure.h"
#include "storage/coverage_scan.h"

namespace qv::endpoints {

// What one series of a bars table holds: its first and last bar, its row count, and its largest
// holes by trading time, largest first (ties: more missing bars first, then the earlier hole).
struct SeriesCoverage {
  std::string ticker;
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t rows = 0;
  std::vector<calendar::Gap> gaps;
};

// Turns one scan of a bars table into per-series coverage: every wide pair the scan reports is
// measured under the series' calendar, and only holes (at least one missing bar) are kept, at
// most `max_gaps` per series in a bounded heap, so memory grows with the series, never with the
// number of pairs. One scan, one thread.
class CoverageCollector final : public storage::SeriesScanVisitor {
 public:
  // `measure` must outlive the collector.
  CoverageCollector(const calendar::GapMeasure& measure, std::size_t max_gaps);

  void BeginSeries(std::string_view series, std::int64_t first) override;
  void Pair(std::int64_t earlier, std::int64_t later) override;
  void EndSeries(std::int64_t last, std::int64_t rows) override;

  // The series seen, in scan order.
  std::vector<SeriesCoverage> Take() && { return std::move(series_); }

 private:
  const calendar::GapMeasure& measure_;
  const std::size_t max_gaps_;
  std::vector<SeriesCoverage> series_;
  std::vector<calendar::Gap> heap_;  // the current series' largest holes, smallest on top
};

// The report of a bars fetcher.
struct BarsCoverage {
  std::string source_id;
  std::string table;
  calendar::BarTiming timing;
  std::vector<SeriesCoverage> series;
};

// The report of a list fetcher: its row count and its last successful refresh.
struct ListCoverage {
  std::string source_id;
  std::string table;
  std::int64_t rows = 0;
  std::optional<std::int64_t> last_refresh_ms;
};

// {"sourceID","table","kind":"bars","interval","calendar","series":[{"ticker","first","last",
// "rows","gaps":[{"start","end","missingBars","tradingMs"}]}]}
std::string CoverageJson(const BarsCoverage& report);
// Header "ticker,first,last,rows,gap_start,gap_end,missing_bars,trading_ms", then one line per
// series and hole; a series without holes has one line with the hole columns empty.
std::string CoverageCsv(const BarsCoverage& report);
// {"sourceID","table","kind":"list","rows","lastRefresh"} (lastRefresh null before the first).
std::string CoverageJson(const ListCoverage& report);
// Header "rows,last_refresh", then one line (last_refresh empty before the first).
std::string CoverageCsv(const ListCoverage& report);

}  // namespace qv::endpoints
