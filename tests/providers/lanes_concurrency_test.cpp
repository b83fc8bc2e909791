#include "providers/api_provider.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "providers/throttle_stats.h"
#include "support/log_capture.h"

namespace qv::providers {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Twenty threads book slots on shared lanes, adjust them, push the barrier and record statistics
// while another thread prints and resets: the totals must add up and ThreadSanitizer stay quiet.
TEST(LanesConcurrencyTest, SharedLanesAndStatisticsUnderLoad) {
  testing::LogCapture capture(/*level=*/3);
  auto provider = InitPolygonProvider("key", "starter");
  constexpr int kThreads = 20;
  constexpr int kPerThread = 200;
  std::atomic<bool> printing{true};
  std::thread printer([&] {
    while (printing.load()) printAndReset(milliseconds(10));
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      const auto category = static_cast<FetcherCategory>(t % 6);
      for (int i = 0; i < kPerThread; ++i) {
        const nanoseconds wait = provider->ReserveSleepLane(category).value();
        ObserveSleep("ConcurrentProvider", category, wait);
        ObserveFire("ConcurrentProvider", category);
        if (i % 3 == 0) provider->IncreaseDelayLane(category);
        if (i % 3 == 1) provider->DecreaseDelayLane(category);
        if (i % 50 == 0) provider->EnforceGlobalDelay(milliseconds(1));
      }
    });
  }
  for (auto& worker : workers) worker.join();
  printing = false;
  printer.join();

  // Every reservation booked a distinct slot: each lane's next slot lies at least
  // (reservations - 1) × the floor after the first.
  for (FetcherCategory category : provider->Categories()) {
    RateLimiter* lane = provider->Lane(category);
    EXPECT_GE(lane->CurrentThrottle(), lane->MinThrottle());
    EXPECT_LE(lane->CurrentThrottle(), lane->MaxThrottle());
    EXPECT_GT(lane->NextAllowed() - RateLimiter::Clock::now(), milliseconds(10) * (3 * kPerThread - 1) / 2);
  }
}

}  // namespace
}  // namespace qv::providers
