#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "fetchers/engine/fetch_job.h"
#include "providers/api_provider.h"
#include "storage/persistable.h"

namespace qv::fetchers {

// One Alpha Vantage stock bar ("alphavantage_stock_bars"), keyed by (symbol, timestamp_ms).
struct AVStockBar final : storage::TimeBoundPersistable {
  std::string Symbol;          // the job's symbol
  std::int64_t Timestamp = 0;  // Unix ms of the bar's New York wall-clock time
  double Open = 0;
  double High = 0;
  double Low = 0;
  double Close = 0;
  std::int64_t Volume = 0;
  // Weekly and monthly rows: the bar's week or month (not stored). Alpha Vantage dates the period
  // in progress by its latest trading day, so the completed row replaces the earlier partial one.
  std::optional<storage::TimeSpan> CalendarPeriod;

  const storage::TableSchema& Schema() const override;
  std::string TableName() const override;
  void Values(storage::ValueSink& out) const override;
  // A zero AlphaVantageTicker: the symbols come from "alphavantage_tickers".
  std::vector<const storage::SpecifierSource*> Dependencies() const override;
  storage::FetcherCategory Category() const override;
  // One job per symbol of "alphavantage_tickers" whose status is exactly "Active".
  base::Result<std::vector<storage::TimeBoundJob>> GetListOfJobs(
      const base::Context& ctx, storage::Storage& storage) const override;
  const std::vector<std::string>& GroupingColumns() const override;
  std::string TimestampColumn() const override { return "timestamp_ms"; }
  std::optional<storage::TimeSpan> Period() const override { return CalendarPeriod; }

  bool operator==(const AVStockBar& other) const {
    return Symbol == other.Symbol && Timestamp == other.Timestamp && Open == other.Open &&
           High == other.High && Low == other.Low && Close == other.Close && Volume == other.Volume;
  }
};

// A time series answer is one page: it has no next address.
struct alphavantageBarsPage {
  std::string GetNextURL() const { return {}; }
};

// The most bars one answer yields; reading stops there.
inline constexpr std::int64_t kMaxAlphaVantageBars = 100'000'000;

// Reads a time series CSV body for `options.Specifier`. The header fixes every record's field
// count (another count fails the page). Field 1 is a New York wall-clock time, "YYYY-MM-DD
// HH:MM:SS" (intraday) or "YYYY-MM-DD" (daily, weekly, monthly: that day's New York midnight);
// a record with another time, or fewer than six fields, is skipped. Weekly and monthly bars carry
// their New York calendar week (Monday to Sunday) or month as CalendarPeriod. A bar outside
// [FromMillis, ToMillis] is skipped (a zero bound is open). Prices are decimal numbers and the
// volume a base-10 integer; a field that is not one ("n/a", "nan", "inf") reads as 0. Bars come in
// file order. An empty body gives no rows; a CSV read error, or a JSON object in place of CSV,
// fails with KindDecodeCSV.
ProcessedPage<alphavantageBarsPage, AVStockBar> ProcessAlphaVantageBars(
    std::string_view body, const config::TimeBoundOptions& options);

// Fetches one symbol's bars in one request: "function" from TranslateResolution ("1Sec" fails
// before any request), "symbol", "apikey", "datatype" csv, and for intraday series "interval" and
// "outputsize" full. The window is not sent: it filters the rows. The metadata is not read.
FetchOutcome FetchAlphaVantageStockBars(const base::Context& ctx, providers::APIProvider* provider,
                                        const config::TimeBoundOptions& options,
                                        const PageConsumer<AVStockBar>& consumer,
                                        const config::FetcherMetadata& metadata,
                                        providers::FetcherCategory category);

}  // namespace qv::fetchers
