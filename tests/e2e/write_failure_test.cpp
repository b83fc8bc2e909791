// A write that fails stops every later write of its job, so that no series is stored past a
// hole: the run fails, and the next one continues each series from its last stored bar.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qv::e2e
