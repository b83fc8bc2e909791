// The bar still in progress when a run stores it: the next run fetches it again, so the table ends
// with the bar's final values rather than the partial ones it was first stored with. Alpha
// Vantage dates a week in progress by its latest trading day so far, so there the completed row
// arrives under a later date and must replace the partial one.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "service_harness.h"
#include "stored_bars.h"

namespace qv::e2e {
namespace {

constexpr std::int64_t kMinuteMs = 60'000;

struct StoredBar {
  std::int64_t start = 0;
  std::vector<std::string> values;  // open, high, low, close, volume, vwap, transactions

  bool operator==(const StoredBar&) const = default;
};

// The newest stored bar of every pair.
std::map<std::string, StoredBar> newestBars(const ReadOnlyDatabase& db) {
  std::map<std::string, StoredBar> newest;
  for (const auto& row :
       db.Rows("SELECT ticker, timestamp_ms, open, high, low, close, volume, vwap, transactions "
               "FROM polygon_crypto_bars b WHERE timestamp_ms = "
               "(SELECT MAX(timestamp_ms) FROM polygon_crypto_bars WHERE ticker = b.ticker)")) {
    newest[row[0]] = StoredBar{std::stoll(row[1]), {row.begin() + 2, row.end()}};
  }
  return newest;
}

// The bar of `pair` starting at `start` as the fake serves it now, in the stored columns' text.
StoredBar servedBar(const FakeProviderProcess& fake, const std::string& pair, std::int64_t start,
                    const ReadOnlyDatabase& db) {
  const std::string from = std::to_string(start);
  auto body = nlohmann::json::parse(
      fake.Get("/v2/aggs/ticker/" + pair + "/range/1/minute/" + from + "/" + from));
  const auto& bar = body.at("results").at(0);
  // The served numbers, passed through the database as numbers of the stored columns' types, so
  // they read as the stored ones do.
  std::string select = "SELECT ";
  for (const char* field : {"o", "h", "l", "c", "v", "vw"})
    select += "CAST(" + bar.at(field).dump() + " AS DOUBLE PRECISION), ";
  const auto row = db.Rows(select + bar.at("n").dump());
  return StoredBar{bar.at("t").get<std::int64_t>(), row.at(0)};
}

TEST(OpenBarTest, ABarStoredWhileOpenIsFetchedAgainAndEndsWithItsFinalValues) {
  FakeProviderProcess fake(8);
  fake.SetPartialOpenBars(true);
  testing::TempDir dir;
  // Crypto trades around the clock, so a minute bar is open whenever the test runs.
  std::ofstream(dir / "quorvane-config.json")
      << ServiceConfig({CryptoPairs(), CryptoMinuteBars(30 * kMinuteMs)});

  // A clock a minute ahead makes the minute bars stale as soon as a run ends, so runs follow
  // each other; the daily pair list stays current.
  ServiceProcess service(dir.path(), fake.BaseURL(),
                         {"QUORVANE_TEST_CLOCK_AHEAD_MS=" + std::to_string(kMinuteMs + 1000)});
  ASSERT_TRUE(service.WaitForLine(JobDone(kCryptoBars))) << service.Output();
  const ReadOnlyDatabase db(dir / "quorvane-database.db");
  const std::map<std::string, StoredBar> first = newestBars(db);
  ASSERT_FALSE(first.empty());

  // The bars close: from now on the fake serves final values only. A run that starts after this
  // must replace every partial bar.
  fake.SetPartialOpenBars(false);
  const std::size_t after_close = service.Output().size();
  ASSERT_TRUE(service.WaitForLine(JobStart(kCryptoBars, "DataStale"), std::chrono::seconds(60),
                                  after_close))
      << service.Output();
  const std::size_t second_start =
      service.Output().find(JobStart(kCryptoBars, "DataStale"), after_close);
  ASSERT_TRUE(service.WaitForLine(JobDone(kCryptoBars), std::chrono::seconds(60), second_start))
      << service.Output();
  ASSERT_EQ(service.Interrupt(), 0) << service.Errors();

  std::size_t partial_first = 0;
  for (const auto& [pair, bar] : first) {
    SCOPED_TRACE(pair);
    const StoredBar served = servedBar(fake, pair, bar.start, db);
    if (!(served == bar)) ++partial_first;
    const auto stored = db.Rows(
        "SELECT open, high, low, close, volume, vwap, transactions FROM polygon_crypto_bars "
        "WHERE ticker = '" +
        pair + "' AND timestamp_ms = " + std::to_string(bar.start));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.front(), served.values) << "the bar keeps the values it had while open";
  }
  // The first run did store bars in progress, or the test proves nothing.
  EXPECT_GT(partial_first, 0u);
}

std::int64_t unixMillis(std::chrono::sys_time<std::chrono::hours> t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The weekly rows the fake serves now for `symbol`: the volume by the row's date.
std::map<std::string, std::string> servedWeeklyVolumes(const FakeProviderProcess& fake,
                                                       const std::string& symbol) {
  std::istringstream csv(
      fake.Get("/query?function=TIME_SERIES_WEEKLY&datatype=csv&symbol=" + symbol));
  std::map<std::string, std::string> volumes;
  std::string line;
  std::getline(csv, line);  // header
  while (std::getline(csv, line)) {
    if (!line.empty()) volumes[line.substr(0, line.find(','))] = line.substr(line.rfind(',') + 1);
  }
  return volumes;
}

TEST(OpenBarTest, AWeekStoredWhileInProgressEndsAsOneRowWithItsFinalValues) {
  using namespace std::chrono;
  const sys_days today = floor<days>(system_clock::now());
  const sys_days monday = today - days{(weekday{today}.c_encoding() + 6) % 7} - weeks{2};
  // Wednesday afternoon in New York of a week two weeks back, then the Monday after it.
  const std::int64_t wednesday = unixMillis(monday + days{2} + hours{18});
  const std::int64_t next_monday = unixMillis(monday + days{7} + hours{18});

  FakeProviderProcess fake(4, wednesday - NowMillis());
  fake.SetPartialOpenBars(true);
  testing::TempDir dir;
  const std::string weekly_bars =
      R"({"type":"stockbars","provider_id":"alphavantage","indexes":[],"should_keep_updated":true,)"
      R"("metadata":{"exchanges":[],"interval":"7Day","duration":)" +
      std::to_string(60 * kDayMs) + "}}";
  std::ofstream(dir / "quorvane-config.json") << ServiceConfig({kAlphaVantageTickers, weekly_bars});
  const std::string bars_id = "stockbarsalphavantage";
  // Eight days ahead, a weekly table is stale as soon as a run ends, so runs follow each other.
  ServiceProcess service(dir.path(), fake.BaseURL(),
                         {"QUORVANE_TEST_CLOCK_AHEAD_MS=" + std::to_string(8 * kDayMs)});
  ASSERT_TRUE(service.WaitForLine(JobDone(bars_id))) << service.Output();
  const ReadOnlyDatabase db(dir / "quorvane-database.db");
  // Rows stand at New York midnight, on the same UTC date; the day numbers of the week's Monday
  // and of its Wednesday.
  const std::string first_day = std::to_string(monday.time_since_epoch().count());
  const std::string wednesday_day = std::to_string(monday.time_since_epoch().count() + 2);
  const std::string in_week =
      " FROM alphavantage_stock_bars WHERE timestamp_ms / 86400000 >= " + first_day +
      " AND timestamp_ms / 86400000 < " + first_day + " + 7 AND symbol = ";
  const std::set<std::string> symbols = ServedAlphaVantageSymbols(fake);
  ASSERT_FALSE(symbols.empty());
  // The first run stored the week as the fake served it on Wednesday: dated by its latest trading
  // day so far (Wednesday, or the day before when Wednesday is a holiday).
  std::map<std::string, std::int64_t> partial_day;
  for (const std::string& symbol : symbols) {
    const auto rows = db.Rows("SELECT timestamp_ms / 86400000" + in_week + "'" + symbol + "'");
    ASSERT_EQ(rows.size(), 1u) << symbol;
    partial_day[symbol] = std::stoll(rows[0][0]);
    EXPECT_LE(partial_day[symbol], std::stoll(wednesday_day)) << symbol;
  }

  // The week ends; a run that starts after that must leave one row for it.
  fake.SetClockOffset(next_monday - NowMillis());
  const std::size_t after_close = service.Output().size();
  ASSERT_TRUE(service.WaitForLine(JobStart(bars_id, "DataStale"), seconds(60), after_close))
      << service.Output();
  const std::size_t second_start =
      service.Output().find(JobStart(bars_id, "DataStale"), after_close);
  ASSERT_TRUE(service.WaitForLine(JobDone(bars_id), seconds(60), second_start)) << service.Output();
  ASSERT_EQ(service.Interrupt(), 0) << service.Errors();

  for (const std::string& symbol : symbols) {
    SCOPED_TRACE(symbol);
    const auto rows = db.Rows("SELECT timestamp_ms, volume" + in_week + "'" + symbol + "'");
    ASSERT_EQ(rows.size(), 1u) << "one row for the week";
    const std::int64_t stamp = std::stoll(rows[0][0]);
    EXPECT_GT(stamp / kDayMs, partial_day[symbol]) << "the completed row replaced the partial one";
    const year_month_day ymd{sys_days{days{stamp / kDayMs}}};
    const std::string date =
        fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    EXPECT_EQ(rows[0][1], servedWeeklyVolumes(fake, symbol)[date]) << date;
  }
  EXPECT_EQ(DuplicateBars(db), 0);
}

}  // namespace
}  // namespace qv::e2e
