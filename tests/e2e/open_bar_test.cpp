// The bar still in progress when a run stores it: the next run fetches it again, so the table ends
// with the bar's final values rather than the partial ones it was first stored with.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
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
  // The served numbers, passed through SQLite, so they read as the stored ones do.
  const auto row =
      db.Rows("SELECT " + bar.at("o").dump() + ", " + bar.at("h").dump() + ", " +
              bar.at("l").dump() + ", " + bar.at("c").dump() + ", " + bar.at("v").dump() + ", " +
              bar.at("vw").dump() + ", " + bar.at("n").dump());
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

}  // namespace
}  // namespace qv::e2e
