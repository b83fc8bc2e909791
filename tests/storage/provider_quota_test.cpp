/*
 * Tests the per-day request quota kept in storage, once for each engine the fixture instantiates.
 * TakeQuotaRequest counts one request and answers whether it fit under the given limit,
 * ReadQuotaUsage reports the count and the used-up mark, and MarkQuotaUsedUp closes a day whatever
 * its count. Counts are kept apart by provider, key hash and UTC day, and reopening the storage
 * between steps checks that they persist. The last test takes requests from several threads at
 * once to check that the shared count never passes the limit.
 */
#include "storage/provider_quota.h"

#include <atomic>
#include <thread>
#include <vector>

#include "engine_fixture.h"

namespace qv::storage {
namespace {

using testrows::EngineTest;

// The day most tests count against; each of the other days below differs from it in one field
// only.
const QuotaDay kDay{"alphavantage", "hash-a", "2026-03-14"};

class ProviderQuotaTest : public EngineTest {
 protected:
  // Returns true only when the call succeeded and the request fit; a storage error fails the test
  // and reads here as a refusal.
  bool Take(const QuotaDay& day, std::int64_t limit) {
    base::Result<bool> taken = TakeQuotaRequest(Bg(), *storage_, day, limit);
    EXPECT_TRUE(taken.ok()) << taken.error().Message();
    return taken.ok() && *taken;
  }
  QuotaUsage Usage(const QuotaDay& day) {
    base::Result<QuotaUsage> usage = ReadQuotaUsage(Bg(), *storage_, day);
    EXPECT_TRUE(usage.ok()) << usage.error().Message();
    // On error the -1 count makes any later count check fail as well.
    return usage.ok() ? *usage : QuotaUsage{-1, false};
  }
};
QV_INSTANTIATE_FOR_ENGINES(ProviderQuotaTest);

TEST_P(ProviderQuotaTest, CountStopsAtTheLimitAndSurvivesReopening) {
  EXPECT_EQ(Usage(kDay).requests, 0);
  // Usage of a day never taken reads as zero without creating the quota table.
  EXPECT_FALSE(storage_->TableExists(Bg(), kProviderQuotaTable).value())
      << "a read creates nothing";
  EXPECT_TRUE(Take(kDay, 3));
  EXPECT_TRUE(Take(kDay, 3));
  Reopen();
  EXPECT_EQ(Usage(kDay).requests, 2);
  EXPECT_TRUE(Take(kDay, 3));
  // The third take reaches the limit of 3, so the fourth is refused, and the refusal adds nothing:
  // the count after reopening is still 3.
  EXPECT_FALSE(Take(kDay, 3));
  Reopen();
  EXPECT_FALSE(Take(kDay, 3));
  EXPECT_EQ(Usage(kDay).requests, 3);
  // A larger limit (another plan) counts on from there.
  EXPECT_TRUE(Take(kDay, 4));
  // A limit of 0 refuses even though nothing else changed, and the refused take leaves the count
  // at 4.
  EXPECT_FALSE(Take(kDay, 0));
  EXPECT_EQ(Usage(kDay).requests, 4);
}

TEST_P(ProviderQuotaTest, EachProviderKeyAndDayHasItsOwnCount) {
  const QuotaDay others[] = {
      {"alphavantage", "hash-a", "2026-03-15"},  // the next day
      {"alphavantage", "hash-b", "2026-03-14"},  // another key
      {"polygon", "hash-a", "2026-03-14"},       // another provider
  };
  ASSERT_TRUE(Take(kDay, 1));
  ASSERT_FALSE(Take(kDay, 1));
  for (const QuotaDay& other : others) {
    // Names the day being checked in any failure inside the loop.
    SCOPED_TRACE(other.provider + " " + other.key_hash + " " + other.utc_day);
    EXPECT_TRUE(Take(other, 1));
    EXPECT_FALSE(Take(other, 1));
    EXPECT_EQ(Usage(other).requests, 1);
  }
  // Takes on the other days left this day's count at 1.
  EXPECT_EQ(Usage(kDay).requests, 1);
}

TEST_P(ProviderQuotaTest, ADayMarkedUsedUpRefusesWhateverItsCount) {
  const QuotaDay fresh{"alphavantage", "hash-a", "2026-03-15"};
  // Marking a day never taken closes it: its first take is refused though 0 is far below 25, and
  // after reopening it keeps the mark with 0 requests.
  ASSERT_TRUE(MarkQuotaUsedUp(Bg(), *storage_, fresh).ok());
  EXPECT_FALSE(Take(fresh, 25));
  ASSERT_TRUE(Take(kDay, 25));
  ASSERT_TRUE(MarkQuotaUsedUp(Bg(), *storage_, kDay).ok());
  EXPECT_FALSE(Take(kDay, 25));
  Reopen();
  const QuotaUsage usage = Usage(kDay);
  EXPECT_EQ(usage.requests, 1);
  EXPECT_TRUE(usage.used_up);
  EXPECT_TRUE(Usage(fresh).used_up);
  EXPECT_EQ(Usage(fresh).requests, 0);
}

// Jobs of one provider take requests on several threads at once: together they never count past
// the limit, however their statements interleave.
TEST_P(ProviderQuotaTest, ConcurrentTakesNeverPassTheLimit) {
  // 6 threads times 10 takes is 60 attempts against a limit of 25, so exactly 35 must be refused.
  constexpr int kThreads = 6;
  constexpr int kTakesEach = 10;
  constexpr std::int64_t kLimit = 25;
  std::atomic<int> taken{0};
  std::atomic<int> failed{0};
  {
    // jthreads join as the block ends, so every take has finished before the counts are checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kTakesEach; ++i) {
          base::Result<bool> one = TakeQuotaRequest(Bg(), *storage_, kDay, kLimit);
          if (!one.ok()) {
            // Only the first error is reported, so that one broken store does not flood the
            // output.
            if (failed.fetch_add(1) == 0) ADD_FAILURE() << one.error().Message();
          } else if (*one) {
            taken.fetch_add(1);
          }
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  // Refusals must come only from the limit: exactly 25 takes succeed, and the stored count agrees.
  EXPECT_EQ(taken.load(), kLimit);
  EXPECT_EQ(Usage(kDay).requests, kLimit);
}

}  // namespace
}  // namespace qv::storage
