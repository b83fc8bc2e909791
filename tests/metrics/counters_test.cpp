// Counters found and bumped from many threads at once: one node per key, no count lost.
#include "metrics/counters.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qv::metrics {
namespace {

TEST(CountersTest, ThreadsRacingForTheSameKeysShareOneNodeEach) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  // Keys unique to this run keep counts from other tests in the same process out of the sums.
  const std::string prefix =
      "counters-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          // Rounds cycle over 5 fetcher keys and 7 lane categories: 8 threads × 2000 rounds gives
          // 16000 increments on each side.
          Fetcher(prefix + std::to_string(i % 5)).rows_written.fetch_add(1);
          Lane(prefix, static_cast<config::FetcherCategory>(i % 7)).requests.fetch_add(1);
        }
      });
    }
  }
  std::int64_t rows = 0;
  for (int k = 0; k < 5; ++k) rows += Fetcher(prefix + std::to_string(k)).rows_written.load();
  // The sum reaches 16000 only if every lookup of a key returned the same node.
  EXPECT_EQ(rows, kThreads * kRounds);

  std::set<int> lanes;
  std::int64_t requests = 0;
  ForEachLane([&](const LaneCounters& lane) {
    if (lane.provider != prefix) return;
    // `insert(...).second` is false when the lane number was already seen.
    EXPECT_TRUE(lanes.insert(static_cast<int>(lane.lane)).second) << "a lane listed twice";
    requests += lane.requests.load();
  });
  EXPECT_EQ(lanes.size(), 7u);
  EXPECT_EQ(requests, kThreads * kRounds);
}

}  // namespace
}  // namespace qv::metrics
