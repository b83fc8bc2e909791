/*
 * Tests DailyRequestQuota over a SQLite file with a clock the test controls. The fixture hands
 * each quota a lambda that reads now_, so moving now_ moves the quota's time, and reopen closes
 * and reopens the file as a service restart would. With a plan limit, Take counts requests per key
 * and UTC day and refuses past the limit. Without one nothing is counted and only MarkUsedUp stops
 * requests. Both states survive a reopen and end at the next midnight UTC.
 */
#include "fetchers/engine/daily_request_quota.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/sha256.h"
#include "providers/api_provider.h"
#include "storage/sqlite/sqlite_storage.h"
#include "storage/sqlite/sqlite_storage_internal.h"
#include "storage/storage.h"
#include "support/temp_dir.h"

namespace qv::fetchers {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using Clock = DailyRequestQuota::Clock;

// 2026-03-14T23:59:00Z
const Clock::time_point kBeforeMidnight =
    Clock::time_point(std::chrono::sys_days(std::chrono::year{2026} / 3 / 14)) + hours(23) +
    std::chrono::minutes(59);

const base::Context& bg() {
  return *base::Context::Background();
}

// Quotas over one database file, all reading the test's clock; a new quota is what a restart of
// the service makes.
class DailyRequestQuotaTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    // The old storage is released before the file is opened again, so the new handle reads what
    // the old one wrote.
    storage_.reset();
    auto opened = storage::SqliteStorage::Open(bg(), (dir_ / "quorvane-database.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    storage_ = std::move(opened).value();
  }

  // The clock lambda captures this, so a quota must not outlive the fixture.
  std::unique_ptr<DailyRequestQuota> quota(std::optional<std::int64_t> limit,
                                           std::string key = "test-av-key") {
    return std::make_unique<DailyRequestQuota>(*storage_, "alphavantage", "Alpha Vantage", key,
                                               limit, [this] { return now_; });
  }

  ::qv::testing::TempDir dir_;
  std::unique_ptr<storage::Storage> storage_;
  // One minute before midnight UTC, so a quota used up now renews in 60 seconds.
  Clock::time_point now_ = kBeforeMidnight;
};

TEST(UtcDayTest, DaysStartAtMidnightUtc) {
  EXPECT_EQ(UtcDayText(UtcDayNumber(kBeforeMidnight)), "2026-03-14");
  // Sixty seconds later is already the next UTC day.
  EXPECT_EQ(UtcDayText(UtcDayNumber(kBeforeMidnight + seconds(60))), "2026-03-15");
  EXPECT_EQ(UtcDayText(UtcDayNumber(Clock::time_point())), "1970-01-01");
  // Day numbers are plain counts of days, so adding 18 carries across the month end.
  EXPECT_EQ(UtcDayText(UtcDayNumber(kBeforeMidnight) + 18), "2026-04-01");
}

TEST_F(DailyRequestQuotaTest, TheFreePlanSendsItsDailyRequestsThenNoneUntilMidnightUtc) {
  const std::optional<std::int64_t> limit = providers::AlphaVantageDailyLimit("free");
  ASSERT_EQ(limit, 25);
  auto free = quota(limit);
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(free->Take(bg()).ok()) << i;
  // RenewsIn stays empty after the 25th Take; only the refusal below sets it.
  EXPECT_FALSE(free->RenewsIn().has_value()) << "not known to be used up before a refusal";

  base::Result<void> refused = free->Take(bg());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(base::ErrorCode::kQuotaExhausted));
  EXPECT_EQ(refused.error().Message(),
            "Alpha Vantage daily request quota of this key is used up (25 requests per UTC day): "
            "no request before 2026-03-15T00:00:00Z");
  // Used up one minute before midnight, the quota renews 60 seconds later.
  EXPECT_EQ(free->RenewsIn(), seconds(60));

  // Another key of the same provider has its own requests.
  EXPECT_TRUE(quota(limit, "other-key")->Take(bg()).ok());

  // A restart remembers the count, and the next UTC day starts afresh.
  free.reset();
  reopen();
  auto restarted = quota(limit);
  // The count of 25 is read back from the file, so the restarted quota refuses at once.
  EXPECT_FALSE(restarted->Take(bg()).ok());
  now_ += seconds(60);
  // On the new day the old refusal no longer holds, so no renewal is pending.
  EXPECT_FALSE(restarted->RenewsIn().has_value());
  EXPECT_TRUE(restarted->Take(bg()).ok());

  // Only the key's digest is stored.
  auto conn = storage::detail::StorageInternals::pool(*storage_).Acquire(bg());
  ASSERT_TRUE(conn.ok());
  auto stmt = (*conn)->Prepare(
      "SELECT group_concat(key_hash || '|' || utc_day || '|' || requests, ' ') FROM "
      "(SELECT * FROM _provider_quota WHERE key_hash = '" +
      base::Sha256Hex("test-av-key") + "' ORDER BY utc_day)");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(stmt->Step().value());
  const std::string digest = base::Sha256Hex("test-av-key");
  // The first day holds 25, so neither refusal was counted; the next day holds the one request
  // just taken. Rows come in utc_day order.
  EXPECT_EQ(stmt->ColumnText(0), digest + "|2026-03-14|25 " + digest + "|2026-03-15|1");
}

// Without a limit of its plan nothing is counted; the provider's daily-limit answer stops the
// requests until midnight UTC, also across a restart.
TEST_F(DailyRequestQuotaTest, WithoutALimitOnlyTheProvidersAnswerStopsTheRequests) {
  // Lower-case "free" has a limit and none of these does, so "Free" with a capital letter gets
  // none.
  for (std::string_view plan : {"premium", "", "Free", "enterprise"})
    EXPECT_FALSE(providers::AlphaVantageDailyLimit(plan).has_value()) << plan;
  auto premium = quota(std::nullopt);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(premium->Take(bg()).ok()) << i;
  // With no limit nothing is written, so the quota table is not even created.
  EXPECT_FALSE(storage_->TableExists(bg(), storage::kProviderQuotaTable).value());

  premium->MarkUsedUp(bg());
  base::Result<void> refused = premium->Take(bg());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(base::ErrorCode::kQuotaExhausted));
  EXPECT_EQ(refused.error().Message(),
            "Alpha Vantage daily request quota of this key is used up: no request before "
            "2026-03-15T00:00:00Z");
  EXPECT_EQ(premium->RenewsIn(), seconds(60));

  premium.reset();
  reopen();
  auto restarted = quota(std::nullopt);
  EXPECT_FALSE(restarted->Take(bg()).ok());
  // The used-up mark was stored and is read back after the restart.
  EXPECT_EQ(restarted->RenewsIn(), seconds(60));
  now_ += seconds(60);
  EXPECT_TRUE(restarted->Take(bg()).ok());
}

}  // namespace
}  // namespace qv::fetchers
