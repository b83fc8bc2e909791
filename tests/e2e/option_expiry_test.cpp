// An option contract's bars are fetched through its expiry day: the day's session closes after the
// instant its expiration date is stored as (midnight UTC), and the contract stays on the work list
// for a week after it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "service_harness.h"
#include "stored_bars.h"

namespace qv::e2e {
namespace {

constexpr std::int64_t kOneHourMs = 60LL * 60 * 1000;

TEST(OptionExpiryTest, AContractThatExpiredThisWeekHasItsExpiryDayBars) {
  using namespace std::chrono;
  const sys_days today = floor<days>(system_clock::now());
  // The last Friday before today, one to seven days back: the fake starts on it, so the weekly
  // contracts expiring that day are listed as live, then serves bars up to the present.
  const unsigned since_friday = (weekday{today}.c_encoding() + 2) % 7;
  const sys_days friday = today - days{since_friday == 0 ? 7 : since_friday};
  const std::int64_t friday_noon =
      duration_cast<milliseconds>((friday + hours{16}).time_since_epoch()).count();
  FakeProviderProcess fake(8, friday_noon - NowMillis());
  fake.SetClockOffset(0);

  testing::TempDir dir;
  const std::string contracts =
      R"({"type":"optionslist","provider_id":"polygon","indexes":[],"should_keep_updated":true,)"
      R"("metadata":{"maxItems":0}})";
  const std::string bars =
      R"({"type":"optionbars","provider_id":"polygon","indexes":[],"should_keep_updated":true,)"
      R"("metadata":{"interval":"1Hour","duration":)" +
      std::to_string(10 * kDayMs) + "}}";
  std::ofstream(dir / "quorvane-config.json") << ServiceConfig({contracts, bars}, "info");
  ServiceProcess service(dir.path(), fake.BaseURL());
  ASSERT_TRUE(service.WaitForLine(JobDone("optionbarspolygon"), seconds(120))) << service.Output();
  ASSERT_EQ(service.Interrupt(), 0) << service.Errors();

  const ReadOnlyDatabase db(dir / "quorvane-database.db");
  const auto expired = db.Rows(
      "SELECT ticker, expiration_date_ms FROM polygon_option_contracts WHERE expiration_date_ms "
      "< " +
      std::to_string(NowMillis()));
  ASSERT_FALSE(expired.empty()) << "no contract of the past week is listed";
  std::int64_t expiry_day_bars = 0;
  for (const auto& row : expired) {
    SCOPED_TRACE(row[0]);
    const std::string day_start = row[1];
    const std::string day_end = std::to_string(std::stoll(day_start) + 24 * kOneHourMs - 1);
    const auto served =
        nlohmann::json::parse(fake.Get("/v2/aggs/ticker/" + row[0] + "/range/1/hour/" + day_start +
                                       "/" + day_end + "?limit=50000"));
    const std::int64_t stored =
        db.Number("SELECT COUNT(*) FROM polygon_option_bars WHERE ticker = '" + row[0] +
                  "' AND timestamp_ms BETWEEN " + day_start + " AND " + day_end);
    EXPECT_EQ(stored, served.value("resultsCount", std::int64_t{0}));
    expiry_day_bars += stored;
  }
  EXPECT_GT(expiry_day_bars, 0);
}

}  // namespace
}  // namespace qv::e2e
