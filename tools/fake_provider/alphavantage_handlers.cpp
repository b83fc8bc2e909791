/*
 * Answers the fake Alpha Vantage /query endpoint: AlphaVantageQuery checks the apikey, then sends
 * LISTING_STATUS to listingStatus and the four time-series functions to timeSeries. timeSeries
 * checks the symbol and interval and builds a Series through intraday (minute bars) or periodic
 * (daily, weekly or monthly bars). Both of these walk a BarSeries backwards from now with
 * LastAtOrBefore. seriesAnswer then renders the rows as CSV or as the provider's JSON. The
 * context's live state supplies the clock, the dropped bar spans and whether an unfinished period
 * shows its values so far.
 */
#include "fake_provider/alphavantage_handlers.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "fake_provider/bar_series.h"
#include "fake_provider/market_calendar.h"
#include "fake_provider/market_sessions.h"
#include "fake_provider/provider_bodies.h"

namespace qv::fake {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kCsvContentType = "application/x-download";
// This is the row limit for intraday outputsize=compact and for TIME_SERIES_DAILY.
constexpr std::size_t kCompactRows = 100;

// The service ends LISTING_STATUS lines with CRLF and time-series CSV lines with LF, unless the
// fake is told to use one ending everywhere.
std::string_view lineEnding(const ServiceContext& context, std::string_view usual) {
  return context.csv_line_ending.empty() ? usual : std::string_view(context.csv_line_ending);
}

// Alpha Vantage writes class shares with a dash (BRK-B).
std::string avSymbol(const std::string& ticker) {
  std::string symbol = ticker;
  // BRK.B becomes BRK-B, and timeSeries turns dashes back into dots to find the stock.
  std::replace(symbol.begin(), symbol.end(), '.', '-');
  return symbol;
}

std::string exchangeName(const std::string& mic) {
  if (mic == "XNYS") return "NYSE";
  if (mic == "XNAS") return "NASDAQ";
  if (mic == "ARCX") return "NYSE ARCA";
  // Any other venue code, known or not, is reported as BATS.
  return "BATS";
}

HttpResponse listingStatus(const ServiceContext& context, const HttpRequest& request) {
  bool delisted = request.query.GetOr("state", "active") == "delisted";
  std::string_view eol = lineEnding(context, "\r\n");
  std::string csv =
      fmt::format("symbol,name,exchange,assetType,ipoDate,delistingDate,status{}", eol);
  int index = 0;
  for (const TickerRow& row : context.universe.Tickers()) {
    // Only stock rows are listed; an active request skips inactive rows and a delisted request
    // skips active ones.
    if (row.market != "stocks" || row.active == delisted) continue;
    // index counts only the listed rows, so the quirks below fall on fixed positions of each list:
    // the 21st row gets an empty name and every 29th row a trailing blank.
    ++index;
    // The real listing has untidy names: trailing blanks, the odd empty one, no final period.
    std::string name = row.name;
    std::erase(name, ',');  // the listing never quotes a field
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (index % 29 == 0) name += ' ';
    if (index == 21) name.clear();
    // Keeps only the YYYY-MM-DD part of the delisting timestamp.
    std::string delisting = row.delisted_utc.empty() ? "null" : row.delisted_utc.substr(0, 10);
    csv += fmt::format("{},{},{},{},{},{},{}{}", avSymbol(row.ticker), name,
                       exchangeName(row.primary_exchange), row.type == "ETF" ? "ETF" : "Stock",
                       row.ipo_date, delisting, delisted ? "Delisted" : "Active", eol);
  }
  return {200, kCsvContentType, std::move(csv)};
}

std::string newYorkStamp(std::int64_t utc_ms, bool with_time) {
  std::int64_t local = utc_ms + NewYorkOffsetMs(utc_ms);
  // Floor division, so a moment before the epoch falls on the earlier day: local -1 ms gives (-1 -
  // kDayMs + 1) / kDayMs = -1, not 0.
  std::int64_t day = local >= 0 ? local / kDayMs : (local - kDayMs + 1) / kDayMs;
  std::string date = FormatDate(day);
  if (!with_time) return date;
  std::int64_t in_day = local - day * kDayMs;
  // For 09:35 local time, in_day is 34,500,000 ms, which prints as 09:35:00.
  return fmt::format("{} {:02d}:{:02d}:{:02d}", date, in_day / kHourMs, in_day / kMinuteMs % 60,
                     in_day / kSecondMs % 60);
}

std::int64_t lastTradingDayAtOrBefore(std::int64_t day) {
  while (!IsTradingDay(day)) --day;
  return day;
}

struct Row {
  std::string stamp;
  Bar bar;
};

struct Series {
  std::vector<Row> rows;  // newest first
  std::string json_key;   // "Time Series (5min)", "Weekly Time Series", ...
  std::string interval;
};

// Intraday rows newest first, labelled with each interval's end; only finished intervals.
Series intraday(const std::string& ticker, int minutes, std::vector<DroppedSpan> dropped,
                const HttpRequest& request, std::int64_t now) {
  Series series;
  series.interval = fmt::format("{}min", minutes);
  series.json_key = fmt::format("Time Series ({})", series.interval);
  // Only the literal "false" turns the extended hours off.
  bool extended = request.query.GetOr("extended_hours", "true") != "false";
  bool full = request.query.GetOr("outputsize", "compact") == "full";
  std::int64_t interval_ms = minutes * kMinuteMs;
  // Without a month, the window reaches back 30 days and the walk starts one interval before now.
  std::int64_t first = now - 30 * kDayMs;
  std::int64_t last = now - interval_ms;
  if (auto month = request.query.Get("month")) {
    // An unparsable month keeps the 30-day window; a valid one spans the New York midnights of
    // that month, its end still capped at one interval before now.
    if (auto day = ParseDate(*month + "-01")) {
      CivilDate start = CivilFromDays(*day);
      first = NewYorkMidnight(*day);
      std::int64_t next = *day + DaysInMonth(start.year, start.month);
      last = std::min(last, NewYorkMidnight(next) - interval_ms);
    }
  }
  BarSeries bars(ticker, Timespan::kMinute, minutes, 0, now, std::move(dropped));
  std::int64_t cursor = last;
  // Compact stops at 100 rows, while full or a month takes every bar back to `first`.
  while (full || request.query.Has("month") || series.rows.size() < kCompactRows) {
    auto bar = bars.LastAtOrBefore(cursor, first);
    if (!bar) break;
    // The cursor moves to just before this bar's start, so each pass reaches an earlier bar.
    cursor = bar->start - 1;
    // Skipped bars have already moved the cursor, so they advance the walk but do not count toward
    // the 100 rows.
    if (!extended && !InRegularHours(bar->start)) continue;
    // The label is the bar's end: the 5min bar that starts at 09:30 is stamped 09:35:00.
    series.rows.push_back({newYorkStamp(bar->end, true), *bar});
  }
  return series;
}

// Daily, weekly or monthly rows newest first; each dated with its last trading day so far. With
// `partial`, the period in progress has its values so far.
Series periodic(const std::string& ticker, Timespan span, std::vector<DroppedSpan> dropped,
                std::int64_t now, std::size_t max_rows, bool partial) {
  Series series;
  series.json_key = span == Timespan::kDay    ? "Time Series (Daily)"
                    : span == Timespan::kWeek ? "Weekly Time Series"
                                              : "Monthly Time Series";
  // The latest trading day whose session has begun dates the running period.
  std::int64_t today = NewYorkLocalDay(LastCloseBefore(Market::kStocks, now));
  // Every periodic series reaches back at most to New York midnight on 2000-01-01.
  std::int64_t first = NewYorkMidnight(DaysFromCivil({2000, 1, 1}));
  BarSeries bars(ticker, span, 1, first, now, std::move(dropped));
  std::int64_t cursor = now;
  while (series.rows.size() < max_rows) {
    auto bar = bars.LastAtOrBefore(cursor, first);
    if (!bar) break;
    cursor = bar->start - 1;
    if (NextOpen(Market::kStocks, bar->start) > now) continue;  // today, before the pre-market
    // bar->end - 1 is the period's last instant, so a period ending at midnight dates to its own
    // last day. The cap at today dates the running period, and a weekend or holiday date moves
    // back to a trading day.
    std::int64_t day = lastTradingDayAtOrBefore(std::min(NewYorkLocalDay(bar->end - 1), today));
    series.rows.push_back(
        {FormatDate(day), bar->end > now && partial ? bars.SoFar(*bar, now) : *bar});
  }
  return series;
}

HttpResponse seriesAnswer(const Series& series, const std::string& function,
                          const std::string& symbol, std::string_view csv_eol, bool intraday_rows) {
  // A non-empty line ending selects CSV.
  if (!csv_eol.empty()) {
    std::string body = fmt::format("timestamp,open,high,low,close,volume{}", csv_eol);
    for (const Row& row : series.rows) {
      body += fmt::format("{},{:.4f},{:.4f},{:.4f},{:.4f},{}{}", row.stamp, row.bar.open,
                          row.bar.high, row.bar.low, row.bar.close,
                          static_cast<std::int64_t>(row.bar.volume), csv_eol);
    }
    return {200, kCsvContentType, std::move(body)};
  }
  Json meta;
  meta["1. Information"] =
      function == "TIME_SERIES_INTRADAY"
          ? "Intraday (" + series.interval + ") open, high, low, close prices and volume"
          : "Daily Prices (open, high, low, close) and Volumes";
  meta["2. Symbol"] = symbol;
  meta["3. Last Refreshed"] = series.rows.empty() ? "" : series.rows.front().stamp;
  // Intraday metadata numbers the time zone 6, after Interval and Output Size; the other series
  // number it 4.
  if (intraday_rows) {
    meta["4. Interval"] = series.interval;
    meta["5. Output Size"] = "Compact";
    meta["6. Time Zone"] = "US/Eastern";
  } else {
    meta["4. Time Zone"] = "US/Eastern";
  }
  // Json::object() makes an empty series render as {} rather than null.
  Json rows = Json::object();
  for (const Row& row : series.rows) {
    rows[row.stamp] =
        Json{{"1. open", fmt::format("{:.4f}", row.bar.open)},
             {"2. high", fmt::format("{:.4f}", row.bar.high)},
             {"3. low", fmt::format("{:.4f}", row.bar.low)},
             {"4. close", fmt::format("{:.4f}", row.bar.close)},
             {"5. volume", std::to_string(static_cast<std::int64_t>(row.bar.volume))}};
  }
  Json body;
  body["Meta Data"] = std::move(meta);
  body[series.json_key] = std::move(rows);
  // ordered_json keeps insertion order, so "Meta Data" comes before the rows and the rows stay
  // newest first.
  return {200, "application/json", body.dump(4)};
}

HttpResponse timeSeries(const ServiceContext& context, const HttpRequest& request,
                        const std::string& function) {
  std::string symbol = request.query.GetOr("symbol", "");
  std::string ticker = symbol;
  // The stock is looked up with dots, while the symbol as sent is the one echoed in the metadata.
  std::replace(ticker.begin(), ticker.end(), '-', '.');
  if (symbol.empty() || context.universe.FindStock(ticker) == nullptr) {
    return AlphaVantageInvalidCall(function);
  }
  // Empty for a JSON answer.
  std::string_view csv_eol = request.query.GetOr("datatype", "json") == "csv"
                                 ? lineEnding(context, "\n")
                                 : std::string_view();
  std::int64_t now = context.live->Now();
  const bool partial = context.live->partial_open_bars.load();
  // Deferred, so the dropped spans are read only for a request that passes the interval and
  // outputsize checks.
  const auto dropped = [&context, &ticker] { return context.live->dropped_bars.SpansOf(ticker); };
  if (function == "TIME_SERIES_INTRADAY") {
    std::string interval = request.query.GetOr("interval", "");
    int minutes = interval == "1min"    ? 1
                  : interval == "5min"  ? 5
                  : interval == "15min" ? 15
                  : interval == "30min" ? 30
                  : interval == "60min" ? 60
                                        : 0;
    // Any other interval, including a missing one, is an invalid call.
    if (minutes == 0) return AlphaVantageInvalidCall(function);
    return seriesAnswer(intraday(ticker, minutes, dropped(), request, now), function, symbol,
                        csv_eol, true);
  }
  if (function == "TIME_SERIES_DAILY") {
    if (request.query.GetOr("outputsize", "compact") == "full") {
      return AlphaVantagePremiumOutputsize(function);
    }
    return seriesAnswer(periodic(ticker, Timespan::kDay, dropped(), now, kCompactRows, partial),
                        function, symbol, csv_eol, false);
  }
  // Any function that reaches this line is TIME_SERIES_WEEKLY or TIME_SERIES_MONTHLY, the only
  // others AlphaVantageQuery forwards.
  Timespan span = function == "TIME_SERIES_WEEKLY" ? Timespan::kWeek : Timespan::kMonth;
  // With SIZE_MAX as the limit, weekly and monthly list every period since 2000.
  return seriesAnswer(periodic(ticker, span, dropped(), now, SIZE_MAX, partial), function, symbol,
                      csv_eol, false);
}

}  // namespace

HttpResponse AlphaVantageQuery(const ServiceContext& context, const HttpRequest& request) {
  // The key is checked first, so even an unknown function with a wrong key gets the invalid-key
  // answer.
  if (request.query.GetOr("apikey", "") != context.alphavantage_key)
    return AlphaVantageInvalidKey();
  std::string function = request.query.GetOr("function", "");
  if (function == "LISTING_STATUS") return listingStatus(context, request);
  if (function == "TIME_SERIES_INTRADAY" || function == "TIME_SERIES_DAILY" ||
      function == "TIME_SERIES_WEEKLY" || function == "TIME_SERIES_MONTHLY") {
    return timeSeries(context, request, function);
  }
  return AlphaVantageNote("Error Message",
                          fmt::format("This API function ({}) does not exist.", function));
}

}  // namespace qv::fake
