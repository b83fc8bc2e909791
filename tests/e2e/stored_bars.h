#pragma once

// What the service's bars fetchers store, checked against what build/fake_provider serves: the
// fetcher objects of the configurations, the job lines they log, and gtest checks that compare
// the bars tables with the fake's series.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "service_harness.h"

namespace qv::e2e {

inline constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;
// A week of minute bars always spans several trading days, whatever the weekday.
inline constexpr std::int64_t kMinuteBarsHistoryMs = 7 * kDayMs;
inline constexpr std::int64_t kDailyBarsHistoryMs = 30 * kDayMs;

// Fetcher objects (JSON text) for ServiceConfig: every listed stock, and its bars over the
// history windows above.
extern const std::string kPolygonTickers;     // source ID "tickerslistpolygon"
extern const std::string kPolygonMinuteBars;  // "stockbarspolygon"
extern const std::string kAlphaVantageTickers;
extern const std::string kAlphaVantageDailyBars;

// Polygon crypto pairs (all, or only `pairs`) and their minute bars over `history_ms`: crypto
// trades around the clock, so these bars exist whatever the time of the test.
std::string CryptoPairs(const std::vector<std::string>& pairs = {});
std::string CryptoMinuteBars(std::int64_t history_ms);
inline constexpr const char* kCryptoBars = "cryptobarspolygon";  // their source ID

// The controller's log lines for a job's start and successful end.
std::string JobStart(const std::string& source_id, const std::string& reason);
std::string JobDone(const std::string& source_id);

// Bars stored more than once under the same ticker and start, in every bars table the tests fill.
std::int64_t DuplicateBars(const ReadOnlyDatabase& db);

std::set<std::string> ServedPolygonTickers(const FakeProviderProcess& fake);
std::set<std::string> ServedAlphaVantageSymbols(const FakeProviderProcess& fake);

// A Polygon minute-bars fetcher: its source ID, its table, the table of the list it reads, and
// its history window. The defaults are kPolygonMinuteBars'.
struct MinuteBars {
  std::string source_id = "stockbarspolygon";
  std::string table = "polygon_stock_bars";
  std::string list_table = "polygon_tickers";
  std::int64_t history_ms = kMinuteBarsHistoryMs;
};

// Checks the Polygon minute bars in `database` against `fake`, for every ticker of the stored
// list: no bar stored twice, every stored bar as the fake serves it, no gap between a ticker's
// first and last stored bar, every bar of the history window that the last successful run
// (started at its `last_updated_ms`) covered, and no bars of tickers outside the list.
void ExpectPolygonMinuteBarsComplete(const std::filesystem::path& database,
                                     const FakeProviderProcess& fake, const MinuteBars& bars = {});
// The same for the Alpha Vantage daily bars, for every symbol the fake lists.
void ExpectAlphaVantageDailyBarsComplete(const std::filesystem::path& database,
                                         const FakeProviderProcess& fake);

}  // namespace qv::e2e
