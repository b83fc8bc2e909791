// A write that fails stops every later write of its job, so that no series is stored past a
// hole: the run fails, and the next one continues each series from its last stored bar. A list
// whose new copy could not be written whole is not swapped in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "service_harness.h"
#include "stored_bars.h"

namespace qv::e2e {
namespace {

using ::testing::HasSubstr;

TEST(WriteFailureTest, AFailedWriteLeavesNoHoleInAnySeries) {
  FakeProviderProcess fake(8);
  auto listed =
      nlohmann::json::parse(fake.Get("/v3/reference/tickers?market=crypto&active=true&limit=1000"));
  ASSERT_GE(listed.at("results").size(), 2u);
  const std::vector<std::string> pairs = {listed["results"][0].at("ticker"),
                                          listed["results"][1].at("ticker")};
  // 57,600 minute bars a pair: two pages each, so a series has pages after the one that fails.
  const MinuteBars bars{kCryptoBars, "polygon_crypto_bars", "polygon_crypto_pairs", 40 * kDayMs};
  testing::TempDir dir;
  std::ofstream(dir / "quorvane-config.json")
      << ServiceConfig({CryptoPairs(pairs), CryptoMinuteBars(bars.history_ms)});

  ServiceProcess service(dir.path(), fake.BaseURL(),
                         {"QUORVANE_TEST_FAIL_WRITE=" + bars.table + ":1"});
  ASSERT_TRUE(service.WaitForLine("[JOB] fail cryptobarspolygon in ", std::chrono::seconds(120)))
      << service.Output();
  // The next run, a second later, brings every series up to date from before its hole.
  ASSERT_TRUE(service.WaitForLine(JobDone(kCryptoBars), std::chrono::seconds(120)))
      << service.Output();
  ASSERT_EQ(service.Interrupt(), 0) << service.Errors();

  EXPECT_THAT(service.Output(), HasSubstr("injected failure of write 1"));
  EXPECT_THAT(service.Output(), HasSubstr("[DB] write refused table=polygon_crypto_bars"));
  ExpectPolygonMinuteBarsComplete(dir / "quorvane-database.db", fake, bars);
}

TEST(WriteFailureTest, AListWhoseStagingWriteFailsKeepsItsLiveRows) {
  FakeProviderProcess fake(60);
  const std::size_t listed = ServedPolygonTickers(fake).size();
  testing::TempDir dir;
  std::ofstream(dir / "quorvane-config.json") << ServiceConfig({kPolygonTickers});
  // Two days ahead, the list is stale as soon as a run ends: the first run fills the live table,
  // the second replaces it by a swap, whose first staging write fails.
  ServiceProcess service(dir.path(), fake.BaseURL(),
                         {"QUORVANE_TEST_FAIL_WRITE=polygon_tickers_staging:1",
                          "QUORVANE_TEST_CLOCK_AHEAD_MS=" + std::to_string(2 * kDayMs)});
  ASSERT_TRUE(service.WaitForLine(JobDone("tickerslistpolygon"))) << service.Output();
  const std::size_t first_done = service.Output().size();
  const ReadOnlyDatabase db(dir / "quorvane-database.db");
  ASSERT_EQ(db.Number("SELECT COUNT(*) FROM polygon_tickers"), static_cast<std::int64_t>(listed));

  // Until the failed run has ended, readers see the whole list at every moment.
  const std::string failed = "[JOB] fail tickerslistpolygon in ";
  std::int64_t fewest = static_cast<std::int64_t>(listed);
  const std::int64_t give_up = NowMillis() + 60'000;
  while (service.Output().find(failed, first_done) == std::string::npos && NowMillis() < give_up) {
    fewest = std::min(fewest, db.Number("SELECT COUNT(*) FROM polygon_tickers"));
    service.WaitForLine(failed, std::chrono::milliseconds(10), first_done);
  }
  ASSERT_NE(service.Output().find(failed, first_done), std::string::npos) << service.Output();
  EXPECT_EQ(fewest, static_cast<std::int64_t>(listed));
  const std::string failed_run = service.Output().substr(first_done);
  EXPECT_THAT(failed_run, HasSubstr("injected failure of write 1"));
  EXPECT_EQ(failed_run.find("[Snapshot] Shadow swap done"), std::string::npos) << failed_run;
  EXPECT_EQ(db.Number("SELECT COUNT(*) FROM polygon_tickers"), static_cast<std::int64_t>(listed));
  ASSERT_EQ(service.Interrupt(), 0) << service.Errors();
}

}  // namespace
}  // namespace qv::e2e
