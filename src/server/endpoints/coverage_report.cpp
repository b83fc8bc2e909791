/*
 * Collects per-series coverage from a table scan and renders bars and list reports as JSON or CSV.
 * For each series the scan drives CoverageCollector in the order BeginSeries, any number of Pair
 * calls, then EndSeries. Pair keeps that series' largest holes in a bounded heap, and EndSeries
 * sorts them into the open SeriesCoverage. The renderers only read the finished report structs.
 */
#include "server/endpoints/coverage_report.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json_writer.h"
#include "server/endpoints/export_answer.h"

namespace qv::endpoints {
namespace {

// The order of holes in a report: a larger one comes first.
bool larger(const calendar::Gap& a, const calendar::Gap& b) {
  // Trading time decides first, then missing bars, then the earlier start. For example, of two
  // holes of 60000 ms with 2 and 3 missing bars, the 3-bar hole comes first.
  if (a.trading_ms != b.trading_ms) return a.trading_ms > b.trading_ms;
  if (a.missing_bars != b.missing_bars) return a.missing_bars > b.missing_bars;
  return a.start < b.start;
}

void writeGap(base::JsonWriter& out, const calendar::Gap& gap) {
  out.BeginObject()
      .Key("start")
      .Int(gap.start)
      .Key("end")
      .Int(gap.end)
      .Key("missingBars")
      .Int(gap.missing_bars)
      .Key("tradingMs")
      .Int(gap.trading_ms)
      .EndObject();
}

}  // namespace

CoverageCollector::CoverageCollector(const calendar::GapMeasure& measure, std::size_t max_gaps)
    : measure_(measure), max_gaps_(max_gaps) {}

void CoverageCollector::BeginSeries(std::string_view series, std::int64_t first) {
  // Opens the series with `first` as both of its ends and no rows, which EndSeries later fills in;
  // the heap starts empty for each series.
  series_.push_back({std::string(series), first, first, 0, {}});
  heap_.clear();
}

void CoverageCollector::Pair(std::int64_t earlier, std::int64_t later) {
  // With no holes wanted, pairs are not even measured.
  if (max_gaps_ == 0) return;
  const calendar::Gap gap = measure_.Measure(earlier, later);
  if (gap.missing_bars == 0) return;
  // `larger` as the heap's order puts the smallest kept hole on top, the one a larger hole evicts.
  if (heap_.size() == max_gaps_) {
    // A full heap takes only a strictly larger hole. With max 2 and kept holes of 50 and 30 ms, a
    // 40 ms hole replaces the 30; an exact tie with the smallest is dropped.
    if (!larger(gap, heap_.front())) return;
    std::pop_heap(heap_.begin(), heap_.end(), larger);
    heap_.back() = gap;
  } else {
    heap_.push_back(gap);
  }
  std::push_heap(heap_.begin(), heap_.end(), larger);
}

void CoverageCollector::EndSeries(std::int64_t last, std::int64_t rows) {
  // Must follow a BeginSeries, because it fills the series opened last.
  SeriesCoverage& series = series_.back();
  series.last = last;
  series.rows = rows;
  std::sort(heap_.begin(), heap_.end(), larger);
  series.gaps = std::move(heap_);
  // Resets the moved-from vector to a known empty state for the next series.
  heap_.clear();
}

std::string CoverageJson(const BarsCoverage& report) {
  base::JsonWriter out;
  out.BeginObject()
      .Key("sourceID")
      .String(report.source_id)
      .Key("table")
      .String(report.table)
      .Key("kind")
      .String("bars")
      .Key("interval")
      .String(report.timing.interval)
      .Key("calendar")
      .String(calendar::CalendarName(report.timing.calendar))
      .Key("series")
      .BeginArray();
  for (const SeriesCoverage& series : report.series) {
    out.BeginObject()
        .Key("ticker")
        .String(series.ticker)
        .Key("first")
        .Int(series.first)
        .Key("last")
        .Int(series.last)
        .Key("rows")
        .Int(series.rows)
        .Key("gaps")
        .BeginArray();
    for (const calendar::Gap& gap : series.gaps) writeGap(out, gap);
    out.EndArray().EndObject();
  }
  out.EndArray().EndObject();
  return std::move(out).Take();
}

std::string CoverageCsv(const BarsCoverage& report) {
  std::string out = "ticker,first,last,rows,gap_start,gap_end,missing_bars,trading_ms\n";
  for (const SeriesCoverage& series : report.series) {
    const std::string head = fmt::format("{},{},{},{},", CsvField(series.ticker), series.first,
                                         series.last, series.rows);
    // The head ends in a comma, so ",,," fills the four hole columns with empty fields and every
    // line keeps eight columns.
    if (series.gaps.empty()) out += head + ",,,\n";
    for (const calendar::Gap& gap : series.gaps) {
      out +=
          head + fmt::format("{},{},{},{}\n", gap.start, gap.end, gap.missing_bars, gap.trading_ms);
    }
  }
  return out;
}

std::string CoverageJson(const ListCoverage& report) {
  base::JsonWriter out;
  out.BeginObject()
      .Key("sourceID")
      .String(report.source_id)
      .Key("table")
      .String(report.table)
      .Key("kind")
      .String("list")
      .Key("rows")
      .Int(report.rows)
      .Key("lastRefresh");
  // lastRefresh is written as null, not left out, when there is none.
  if (report.last_refresh_ms) {
    out.Int(*report.last_refresh_ms);
  } else {
    out.Null();
  }
  out.EndObject();
  return std::move(out).Take();
}

std::string CoverageCsv(const ListCoverage& report) {
  return fmt::format("rows,last_refresh\n{},{}\n", report.rows,
                     report.last_refresh_ms ? std::to_string(*report.last_refresh_ms) : "");
}

}  // namespace qv::endpoints
