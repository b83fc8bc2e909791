/*
 * Holds the stored stock-bar row and fetches and parses one symbol's Alpha Vantage time series.
 * FetchAlphaVantageStockBars turns the job's resolution into a "function" and builds the query. It
 * then runs a one-page Pagination whose processor calls ProcessAlphaVantageBars with the job's
 * options, and the parsed AVStockBar rows go to the consumer. AVStockBar supplies the table's
 * schema, values and grouping column. It also draws its jobs from the Active symbols of the
 * tickers table it depends on.
 */
#include "fetchers/kinds/alphavantage_stock_bars.h"

#include <charconv>
#include <cmath>
#include <span>
#include <type_traits>

#include "fetchers/engine/pagination.h"
#include "fetchers/kinds/alphavantage_common.h"
#include "fetchers/kinds/alphavantage_tickers.h"
#include "fetchers/kinds/csv_reader.h"
#include "fetchers/kinds/new_york_time.h"
#include "fetchers/kinds/resolution.h"
#include "storage/storage.h"

namespace qv::fetchers {
namespace {

// Time, open, high, low, close and volume; a record with fewer fields is skipped.
constexpr std::size_t kBarFields = 6;
constexpr std::string_view kIntradayFunction = "TIME_SERIES_INTRADAY";

// The whole field as a finite number of type N, else 0. from_chars also reads "nan" and "inf",
// which are no prices: SQLite would bind NaN as NULL, which the NOT NULL columns refuse.
template <class N>
N numberOr0(std::string_view field) {
  N value{};
  const char* end = field.data() + field.size();
  auto [ptr, ec] = std::from_chars(field.data(), end, value);
  // The whole field must parse: for "12.5x" from_chars stops at 'x', so ptr != end and the result
  // is 0; an empty field fails the same way.
  if (ec != std::errc() || ptr != end) return N{};
  if constexpr (std::is_floating_point_v<N>) {
    if (!std::isfinite(value)) return N{};
  }
  return value;
}

}  // namespace

const storage::TableSchema& AVStockBar::Schema() const {
  using storage::ColumnType;
  static const storage::TableSchema kSchema({{"symbol", ColumnType::kText, true},
                                             {"timestamp_ms", ColumnType::kInteger, true},
                                             {"open", ColumnType::kReal, true},
                                             {"high", ColumnType::kReal, true},
                                             {"low", ColumnType::kReal, true},
                                             {"close", ColumnType::kReal, true},
                                             {"volume", ColumnType::kInteger, true}},
                                            {"symbol", "timestamp_ms"});
  return kSchema;
}

std::string AVStockBar::TableName() const {
  return "alphavantage_stock_bars";
}

void AVStockBar::Values(storage::ValueSink& out) const {
  // Listed in the schema's column order, symbol through volume; CalendarPeriod is not among them.
  out.AddAll(Symbol, Timestamp, Open, High, Low, Close, Volume);
}

std::vector<const storage::SpecifierSource*> AVStockBar::Dependencies() const {
  // A default ticker serves only as the dependency's source; being static, the returned pointer
  // stays valid after the call.
  static const AlphaVantageTicker kSource;
  return {&kSource};
}

storage::FetcherCategory AVStockBar::Category() const {
  return storage::FetcherCategory::AVStocks;
}

base::Result<std::vector<storage::TimeBoundJob>> AVStockBar::GetListOfJobs(
    const base::Context& ctx, storage::Storage& storage) const {
  // "Active" is passed as a bound argument to the filter, so only tickers whose status equals it
  // exactly yield jobs.
  return storage.GenerateTimeBoundJobs(ctx, *this, AlphaVantageTicker{}, "status = ?",
                                       storage::SqlArgs("Active"));
}

const std::vector<std::string>& AVStockBar::GroupingColumns() const {
  static const std::vector<std::string> kGrouping{"symbol"};
  return kGrouping;
}

ProcessedPage<alphavantageBarsPage, AVStockBar> ProcessAlphaVantageBars(
    std::string_view body, const config::TimeBoundOptions& options) {
  ProcessedPage<alphavantageBarsPage, AVStockBar> page;
  // The JSON check result is both stored and tested: a notice body returns at once with the error
  // and no rows.
  if ((page.Err = RefuseJsonPage(body))) return page;
  // Weekly and monthly rows name their calendar period.
  const bool dated_by_period = options.Resolution == "7Day" || options.Resolution == "1Month";
  // Anything other than "7Day" picks kMonth, but the period is only read when dated_by_period, so
  // daily and intraday bars never use it.
  const CalendarPeriod period =
      options.Resolution == "7Day" ? CalendarPeriod::kWeek : CalendarPeriod::kMonth;
  CsvReader reader(body, CsvFieldCount::kSameAsFirst);
  // `header` is true only on the first pass, so the first record is skipped; the loop also stops
  // once kMaxAlphaVantageBars rows are kept.
  for (bool header = true; static_cast<std::int64_t>(page.Rows.size()) < kMaxAlphaVantageBars;
       header = false) {
    base::Result<bool> read = reader.Next();
    if (!read.ok()) {
      // A read error drops the bars already parsed, so a page yields either all of its rows or
      // none.
      page.Rows.clear();
      page.Err = CsvPageError(read.error());
      return page;
    }
    if (!read.value()) break;
    if (header) continue;
    std::span<const std::string_view> fields = reader.Record();
    if (fields.size() < kBarFields) continue;
    base::Result<std::int64_t> when = NewYorkTimeToUnixMillis(fields[0]);
    if (!when.ok()) continue;
    // Each zero bound leaves that side open, and both bounds are inclusive. With FromMillis 0 and
    // ToMillis 1000, a bar at 1000 is kept and one at 1001 is skipped.
    if ((options.FromMillis != 0 && when.value() < options.FromMillis) ||
        (options.ToMillis != 0 && when.value() > options.ToMillis)) {
      continue;
    }
    AVStockBar& bar = page.Rows.emplace_back();
    bar.Symbol = options.Specifier;
    bar.Timestamp = when.value();
    bar.Open = numberOr0<double>(fields[1]);
    bar.High = numberOr0<double>(fields[2]);
    bar.Low = numberOr0<double>(fields[3]);
    bar.Close = numberOr0<double>(fields[4]);
    bar.Volume = numberOr0<std::int64_t>(fields[5]);
    if (dated_by_period) {
      // Reads the time just read, so it cannot fail here.
      base::Result<storage::TimeSpan> span = NewYorkCalendarPeriod(fields[0], period);
      // The row is kept even if the period were missing; it would then simply have no
      // CalendarPeriod.
      if (span.ok()) bar.CalendarPeriod = *span;
    }
  }
  return page;
}

FetchOutcome FetchAlphaVantageStockBars(const base::Context& ctx, providers::APIProvider* provider,
                                        const config::TimeBoundOptions& options,
                                        const PageConsumer<AVStockBar>& consumer,
                                        const config::FetcherMetadata& /*metadata*/,
                                        providers::FetcherCategory category) {
  ResolutionTranslation resolution = TranslateResolution(provider, options.Resolution);
  // A resolution that cannot be translated ends the job with 0 items before any request is made.
  if (resolution.Err) return FetchOutcome{0, std::move(resolution.Err)};
  const std::string& function = resolution.Result.PathFunction;

  AlphaVantageQuery query = NewAlphaVantageQuery(provider, function);
  query.Params["symbol"] = {options.Specifier};
  query.Params["datatype"] = {"csv"};
  // Only the intraday function gets "interval" and "outputsize"; the daily, weekly and monthly
  // functions are sent without them.
  if (function == kIntradayFunction) {
    query.Params["interval"] = {resolution.Result.ResolutionString};
    query.Params["outputsize"] = {"full"};
  }
  const PageProcessor<alphavantageBarsPage, AVStockBar> processor =
      [&options](std::string_view body) { return ProcessAlphaVantageBars(body, options); };
  return Pagination<alphavantageBarsPage, AVStockBar>(ctx, provider, query.BaseURL, query.Params,
                                                      kMaxAlphaVantageBars, processor, consumer,
                                                      category);
}

}  // namespace qv::fetchers
