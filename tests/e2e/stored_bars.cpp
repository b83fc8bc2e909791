/*
 * Builds the fetcher configuration objects and log-line texts the end-to-end tests use, and checks
 * the service's stored bars against what the fake provider serves. Served series are read through
 * fake.Get, paging through next_url for Polygon and parsing CSV for Alpha Vantage. Stored rows are
 * read through ReadOnlyDatabase. Both sides land in the same Series map, keyed by timestamp text
 * or UTC date, and are compared in both directions. The window of bars that must be present is
 * taken from the fetcher's last_updated_ms in _fetcher_state, so each check needs a successful run
 * first.
 */
#include "stored_bars.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

namespace qv::e2e {

const std::string kPolygonTickers =
    R"({"type":"tickerslist","provider_id":"polygon","indexes":[],"should_keep_updated":true,)"
    R"("metadata":{"specific_tickers":[],"maxItems":0}})";
// The duration is the history window in decimal milliseconds; seven days gives
// "duration":604800000.
const std::string kPolygonMinuteBars =
    R"({"type":"stockbars","provider_id":"polygon","indexes":[["timestamp_ms"]],)"
    R"("should_keep_updated":true,"metadata":{"interval":"1Min","duration":)" +
    std::to_string(kMinuteBarsHistoryMs) + "}}";
const std::string kAlphaVantageTickers =
    R"({"type":"tickerslist","provider_id":"alphavantage","indexes":[],)"
    R"("should_keep_updated":true,"metadata":{"specific_tickers":[],"maxItems":0}})";
// Thirty days appends "duration":2592000000, which needs the 64-bit constant that std::to_string
// takes here.
const std::string kAlphaVantageDailyBars =
    R"({"type":"stockbars","provider_id":"alphavantage","indexes":[],"should_keep_updated":true,)"
    R"("metadata":{"exchanges":[],"interval":"1Day","duration":)" +
    std::to_string(kDailyBarsHistoryMs) + "}}";

std::string CryptoPairs(const std::vector<std::string>& pairs) {
  // The pairs go through nlohmann::json, so quoting is handled: {"A","B"} becomes ["A","B"], and
  // the default empty vector becomes [].
  return R"({"type":"cryptopairs","provider_id":"polygon","indexes":[],"should_keep_updated":true,)"
         R"("metadata":{"specific_tickers":)" +
         nlohmann::json(pairs).dump() + R"(,"maxItems":0}})";
}

std::string CryptoMinuteBars(std::int64_t history_ms) {
  return R"({"type":"cryptobars","provider_id":"polygon","indexes":[["ticker","timestamp_ms"]],)"
         R"("should_keep_updated":true,"metadata":{"interval":"1Min","duration":)" +
         std::to_string(history_ms) + "}}";
}

std::string JobStart(const std::string& source_id, const std::string& reason) {
  // JobStart("x", "y") gives "[JOB] start, sourceID=x update reason=y".
  return "[JOB] start, sourceID=" + source_id + " update reason=" + reason;
}

std::string JobDone(const std::string& source_id) {
  // The trailing " in " ends the match at the source ID, so the line for source "ab" does not also
  // match a done line for "abc".
  return "[JOB] done " + source_id + " in ";
}

std::int64_t DuplicateBars(const ReadOnlyDatabase& db) {
  std::int64_t duplicates = 0;
  // Alpha Vantage keys its series by a symbol column, while the Polygon tables use a ticker
  // column.
  for (const auto& [table, ticker] :
       {std::pair{"polygon_stock_bars", "ticker"}, std::pair{"polygon_crypto_bars", "ticker"},
        std::pair{"alphavantage_stock_bars", "symbol"}}) {
    // A table the configured fetchers never created is skipped rather than queried.
    if (!db.HasTable(table)) continue;
    // The inner query keeps one row per (ticker, timestamp_ms) group that holds more than one bar,
    // and the outer query counts those groups. A bar stored three times therefore counts once.
    duplicates +=
        db.Number(fmt::format("SELECT COUNT(*) FROM (SELECT 1 FROM {} GROUP BY {}, "
                              "timestamp_ms HAVING COUNT(*) > 1) AS duplicate",
                              table, ticker));
  }
  return duplicates;
}

std::set<std::string> ServedPolygonTickers(const FakeProviderProcess& fake) {
  auto body =
      nlohmann::json::parse(fake.Get("/v3/reference/tickers?type=CS&active=true&limit=1000"));
  std::set<std::string> tickers;
  // Only this one response's results are read, and the set drops repeated tickers.
  for (const auto& row : body.at("results")) tickers.insert(row.at("ticker").get<std::string>());
  return tickers;
}

std::set<std::string> ServedAlphaVantageSymbols(const FakeProviderProcess& fake) {
  std::istringstream csv(fake.Get("/query?function=LISTING_STATUS&state=active"));
  std::set<std::string> symbols;
  std::string line;
  // The first line is the CSV header, not a symbol.
  std::getline(csv, line);  // header
  while (std::getline(csv, line)) {
    // The symbol is the text before the first comma, or the whole line if there is none. Blank
    // lines and a lone "\r" left by CRLF endings are skipped.
    if (!line.empty() && line != "\r") symbols.insert(line.substr(0, line.find(',')));
  }
  return symbols;
}

namespace {

// gmtime_r ignores the host time zone, and the milliseconds are truncated to whole seconds. For
// example, 86400000 becomes "1970-01-02", which fits the 16-byte buffer.
std::string utcDate(std::int64_t millis) {
  std::time_t seconds = millis / 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

struct Bar {
  double open = 0, high = 0, low = 0, close = 0, volume = 0;
};
std::ostream& operator<<(std::ostream& out, const Bar& b) {
  return out << "o=" << b.open << " h=" << b.high << " l=" << b.low << " c=" << b.close
             << " v=" << b.volume;
}
// Equality is relative to the second operand: the tolerance is 1e-6 times |y|, with a floor of
// 1e-6 when |y| is below 1. For y = 100 a difference of 1e-4 still counts as equal. This operator
// and operator<< let EXPECT_EQ compare and print bars.
bool operator==(const Bar& a, const Bar& b) {
  auto near = [](double x, double y) {
    return std::abs(x - y) <= 1e-6 * std::max(1.0, std::abs(y));
  };
  return near(a.open, b.open) && near(a.high, b.high) && near(a.low, b.low) &&
         near(a.close, b.close) && near(a.volume, b.volume);
}
using Series = std::map<std::string, Bar>;  // by its key: a timestamp or a date

// The fake's minute bars of `ticker` starting in [from, now], by start time.
Series servedMinuteBars(const FakeProviderProcess& fake, const std::string& ticker,
                        std::int64_t from) {
  Series bars;
  // The first page asks for minute bars from `from` until now in ascending order. Later pages come
  // only from next_url.
  std::string next = "/v2/aggs/ticker/" + ticker + "/range/1/minute/" + std::to_string(from) + "/" +
                     std::to_string(NowMillis()) + "?adjusted=true&sort=asc&limit=50000";
  while (!next.empty()) {
    auto body = nlohmann::json::parse(fake.Get(next));
    // A page without "results" adds nothing, but its next_url is still followed.
    for (const auto& b : body.value("results", nlohmann::json::array())) {
      // Keys are decimal strings, so the map's order is numeric only among timestamps with the
      // same digit count. The callers' begin/rbegin rely on this for first and last.
      bars[std::to_string(b.at("t").get<std::int64_t>())] =
          Bar{b.at("o").get<double>(), b.at("h").get<double>(), b.at("l").get<double>(),
              b.at("c").get<double>(), b.at("v").get<double>()};
    }
    // next_url is absolute, so the fake's base URL is stripped to get a path for fake.Get. A
    // missing next_url yields an empty string, which ends the loop.
    next = body.value("next_url", "");
    if (next.starts_with(fake.BaseURL())) next.erase(0, fake.BaseURL().size());
  }
  return bars;
}

// The fake's daily rows of `symbol`, by date.
Series servedDailyBars(const FakeProviderProcess& fake, const std::string& symbol) {
  std::istringstream csv(
      fake.Get("/query?function=TIME_SERIES_DAILY&datatype=csv&symbol=" + symbol));
  Series bars;
  std::string line;
  std::getline(csv, line);  // header
  while (std::getline(csv, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string date, o, h, l, c, v;
    std::getline(fields, date, ',');
    std::getline(fields, o, ',');
    std::getline(fields, h, ',');
    std::getline(fields, l, ',');
    std::getline(fields, c, ',');
    std::getline(fields, v, ',');
    // Columns are taken by position. An empty field makes std::stod throw, and a repeated date
    // keeps its last row.
    bars[date] = Bar{std::stod(o), std::stod(h), std::stod(l), std::stod(c), std::stod(v)};
  }
  return bars;
}

}  // namespace

void ExpectPolygonMinuteBarsComplete(const std::filesystem::path& database,
                                     const FakeProviderProcess& fake, const MinuteBars& bars) {
  ReadOnlyDatabase db(database);
  EXPECT_EQ(DuplicateBars(db), 0);
  // The window checks below are anchored on this run time, so a missing or zero value stops the
  // check at once.
  const std::int64_t last_run = db.Number(
      "SELECT last_updated_ms FROM _fetcher_state WHERE source_id = '" + bars.source_id + "'");
  ASSERT_GT(last_run, 0) << "no successful run of " << bars.source_id;
  // The job list is made just after the run starts; a minute covers that.
  const std::int64_t surely_wanted_from = last_run - bars.history_ms + 60'000;
  // The stored list, not the fake's, decides which tickers are checked.
  const auto listed = db.Rows("SELECT ticker FROM " + bars.list_table);
  ASSERT_FALSE(listed.empty()) << "no stored list";
  std::int64_t total = 0;
  for (const auto& listed_row : listed) {
    const std::string& ticker = listed_row[0];
    SCOPED_TRACE(ticker);
    // Fetching from one day before the window means bars stored at its very start are found among
    // the served ones and are not reported as unserved.
    Series served = servedMinuteBars(fake, ticker, last_run - bars.history_ms - kDayMs);
    Series stored;
    for (const auto& row : db.Rows("SELECT timestamp_ms, open, high, low, close, volume FROM " +
                                   bars.table + " WHERE ticker = '" + ticker + "'")) {
      stored[row[0]] = Bar{std::stod(row[1]), std::stod(row[2]), std::stod(row[3]),
                           std::stod(row[4]), std::stod(row[5])};
    }
    ASSERT_FALSE(stored.empty());
    total += static_cast<std::int64_t>(stored.size());
    const std::int64_t first = std::stoll(stored.begin()->first);
    const std::int64_t last = std::stoll(stored.rbegin()->first);
    std::int64_t missing = 0, wanted = 0;
    for (const auto& [t, bar] : served) {
      const std::int64_t start = std::stoll(t);
      // A served bar is wanted if it lies between the ticker's first and last stored bars, or in
      // the part of the window the run surely covered. With seven days and run time L, that part
      // is [L − 604,740,000, L].
      const bool inside = start >= first && start <= last;
      const bool covered = start >= surely_wanted_from && start <= last_run;
      if (!inside && !covered) continue;
      ++wanted;
      auto found = stored.find(t);
      if (found == stored.end()) {
        ++missing;
        continue;
      }
      EXPECT_EQ(found->second, bar) << "bar at " << t;
    }
    // The reported range ends at the later of the last stored bar and the run time.
    EXPECT_EQ(missing, 0) << "of " << wanted << " bars between " << first << " and "
                          << std::max(last, last_run);
    // This is the reverse direction: any stored bar the fake does not serve fails.
    for (const auto& [t, bar] : stored) {
      EXPECT_TRUE(served.contains(t)) << "stored bar at " << t << " is not served";
    }
  }
  // total only counts listed tickers, so any surplus in the table belongs to tickers outside the
  // list.
  EXPECT_EQ(db.Number("SELECT COUNT(*) FROM " + bars.table), total)
      << "bars of tickers outside the list";
}

void ExpectAlphaVantageDailyBarsComplete(const std::filesystem::path& database,
                                         const FakeProviderProcess& fake) {
  ReadOnlyDatabase db(database);
  const std::int64_t last_run = db.Number(
      "SELECT last_updated_ms FROM _fetcher_state WHERE source_id = 'stockbarsalphavantage'");
  ASSERT_GT(last_run, 0) << "no successful run of stockbarsalphavantage";
  // Rows are stamped at New York midnight, which is on the same UTC date; days strictly inside
  // the window are wanted whatever the time zone.
  const std::string wanted_from = utcDate(last_run - kDailyBarsHistoryMs + kDayMs);
  const std::string wanted_to = utcDate(last_run - kDayMs);
  std::int64_t total = 0;
  // Symbols come from the fake's listing, not from the database.
  for (const std::string& symbol : ServedAlphaVantageSymbols(fake)) {
    SCOPED_TRACE(symbol);
    Series served = servedDailyBars(fake, symbol);
    Series stored;
    for (const auto& row : db.Rows("SELECT timestamp_ms, open, high, low, close, volume FROM "
                                   "alphavantage_stock_bars WHERE symbol = '" +
                                   symbol + "'")) {
      // Two stored rows on one UTC date collapse into one key. total then falls short of the table
      // count, and the final check fails.
      stored[utcDate(std::stoll(row[0]))] =
          Bar{std::stod(row[1]), std::stod(row[2]), std::stod(row[3]), std::stod(row[4]),
              std::stod(row[5])};
    }
    total += static_cast<std::int64_t>(stored.size());
    for (const auto& [date, bar] : stored) {
      auto found = served.find(date);
      // ASSERT_NE ends the whole check at the first unserved day.
      ASSERT_NE(found, served.end()) << "stored day " << date << " is not served";
      EXPECT_EQ(bar, found->second) << date;
    }
    for (const auto& [date, bar] : served) {
      // YYYY-MM-DD strings compare in date order, so a plain string comparison is enough.
      if (date >= wanted_from && date <= wanted_to) {
        EXPECT_TRUE(stored.contains(date)) << "day " << date << " missing";
      }
    }
  }
  EXPECT_EQ(db.Number("SELECT COUNT(*) FROM alphavantage_stock_bars"), total);
}

}  // namespace qv::e2e
