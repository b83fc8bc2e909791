/*
 * Checks RateLimiter lanes, and the provider lanes built on them, with a hand-driven clock so that
 * every expected wait is exact. A lane keeps a current throttle between a floor and a ceiling,
 * which fixed factors widen and narrow. Each reservation returns the wait until a distinct booked
 * slot. The provider tests add three things: a barrier that holds every lane, a plan spacing
 * shared by all lanes of a key, and the lane set and headers each provider is built with.
 */
#include "providers/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "providers/api_provider.h"

namespace qv::providers {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Clock = RateLimiter::Clock;

// A clock that moves only when told to, so reservations "at the same instant" are exact.
class ManualClock {
 public:
  // The lambda copies the shared_ptr, so a limiter's function keeps the state alive and sees every
  // later Advance on this clock.
  RateLimiter::NowFunction Function() {
    return [state = state_] { return state->start + nanoseconds(state->offset.load()); };
  }
  void Advance(nanoseconds d) { state_->offset += d.count(); }
  Clock::time_point Now() const { return state_->start + nanoseconds(state_->offset.load()); }

 private:
  struct State {
    Clock::time_point start = Clock::now();
    // Atomic, so reads from limiter threads do not race with Advance from the test.
    std::atomic<std::int64_t> offset{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(RateLimiterTest, IncreaseAndDecreaseFollowTheLaneArithmetic) {
  struct Case {
    const char* name;
    nanoseconds start;
    bool increase;
    std::vector<std::int64_t> expected;  // CurrentThrottle after each successive step
  };
  // The expected values follow a factor of 1.7 to widen and 0.85 to narrow: 50 ms becomes 85 ms,
  // then 144.5 ms; 12 s × 1.7 = 20.4 s is cut to the 13 s ceiling; 11 ms × 0.85 = 9.35 ms is
  // raised to the 10 ms floor.
  const Case cases[] = {
      {"widen 50ms twice", milliseconds(50), true, {85'000'000, 144'500'000}},
      {"widen 12s hits the ceiling and stays", seconds(12), true, {13'000'000'000, 13'000'000'000}},
      {"narrow 12s twice", seconds(12), false, {10'200'000'000, 8'670'000'000}},
      {"narrow 50ms", milliseconds(50), false, {42'500'000}},
      {"narrow 11ms stops at the floor", milliseconds(11), false, {10'000'000}},
      {"narrow at the floor stays", milliseconds(10), false, {10'000'000, 10'000'000}},
  };
  for (const Case& c : cases) {
    RateLimiter lane(c.start, milliseconds(10), seconds(13));
    for (std::int64_t expected : c.expected) {
      if (c.increase) {
        lane.Increase();
      } else {
        lane.Decrease();
      }
      EXPECT_EQ(lane.CurrentThrottle().count(), expected) << c.name;
    }
  }
}

TEST(RateLimiterTest, LaneWithoutCeilingIsNeverWidenedButStillNarrowed) {
  // With a zero ceiling, Increase leaves 50 ms alone, while Decrease still applies 50 ms × 0.85 =
  // 42.5 ms.
  RateLimiter lane(milliseconds(50), milliseconds(10), nanoseconds(0));
  lane.Increase();
  EXPECT_EQ(lane.CurrentThrottle(), milliseconds(50));
  lane.Decrease();
  EXPECT_EQ(lane.CurrentThrottle(), nanoseconds(42'500'000));
}

TEST(RateLimiterTest, ReservationsAtOneInstantAreSpacedByTheThrottle) {
  ManualClock clock;
  RateLimiter lane(milliseconds(50), milliseconds(10), seconds(13), clock.Function());
  // The first reservation on an idle lane waits nothing and books the next slot one throttle
  // later.
  EXPECT_EQ(lane.ReserveSleep(), nanoseconds(0));
  EXPECT_EQ(lane.NextAllowed(), clock.Now() + milliseconds(50));
  EXPECT_EQ(lane.ReserveSleep(), milliseconds(50));
  EXPECT_EQ(lane.ReserveSleep(), milliseconds(100));
  // Widening does not move the slot already booked; the next reservation is spaced by the new
  // value.
  lane.Increase();
  // The throttle is now 85 ms, but the slot already booked at +150 ms stays where it was.
  EXPECT_EQ(lane.NextAllowed(), clock.Now() + milliseconds(150));
  EXPECT_EQ(lane.ReserveSleep(), milliseconds(150));
  // The 150 ms already booked plus the new 85 ms spacing gives +235 ms.
  EXPECT_EQ(lane.NextAllowed(), clock.Now() + milliseconds(235));
  // Once the booked slots lie in the past, a reservation is free again.
  clock.Advance(seconds(1));
  EXPECT_EQ(lane.ReserveSleep(), nanoseconds(0));
}

TEST(RateLimiterTest, ReserveAfterStartsAtTheLaterOfBarrierAndNextSlot) {
  ManualClock clock;
  RateLimiter lane(milliseconds(50), milliseconds(10), seconds(13), clock.Function());
  // Barrier later than the lane's next slot.
  EXPECT_EQ(lane.ReserveAfter(clock.Now() + milliseconds(500)), milliseconds(500));
  EXPECT_EQ(lane.NextAllowed(), clock.Now() + milliseconds(550));
  // Lane's next slot later than the barrier.
  EXPECT_EQ(lane.ReserveAfter(clock.Now() + milliseconds(100)), milliseconds(550));
  // A barrier in the past counts as now.
  clock.Advance(seconds(2));
  // After 2 s the slot booked at +600 ms has passed as well, so neither the barrier nor the lane
  // makes the call wait.
  EXPECT_EQ(lane.ReserveAfter(clock.Now() - seconds(1)), nanoseconds(0));
}

TEST(APIProviderTest, PolygonPlanSetsTheSpacingOfAllSixLanes) {
  struct Case {
    const char* plan;
    nanoseconds expected;
  };
  // Only the exact lowercase "free" selects 12 s; "Free", an empty plan and the other plans all
  // start at 50 ms.
  const Case cases[] = {{"free", seconds(12)},
                        {"Free", milliseconds(50)},
                        {"", milliseconds(50)},
                        {"starter", milliseconds(50)},
                        {"advanced", milliseconds(50)}};
  for (const Case& c : cases) {
    auto provider = InitPolygonProvider("key", c.plan);
    EXPECT_EQ(provider->Enum(), "polygon");
    EXPECT_EQ(provider->Label(), "Polygon");
    ASSERT_EQ(provider->Categories().size(), 6u) << c.plan;
    for (int category = 0; category <= 5; ++category) {
      RateLimiter* lane = provider->Lane(static_cast<FetcherCategory>(category));
      ASSERT_NE(lane, nullptr);
      EXPECT_EQ(lane->CurrentThrottle(), c.expected) << "plan " << c.plan;
      EXPECT_EQ(lane->MinThrottle(), milliseconds(10));
      EXPECT_EQ(lane->MaxThrottle(), seconds(13));
    }
    // The six lanes are this provider's own categories; a category of the other provider has no
    // lane and gives nullptr.
    EXPECT_EQ(provider->Lane(FetcherCategory::AVStocks), nullptr);
  }
}

TEST(APIProviderTest, AlphaVantageHasOneLaneAndTheBearerHeader) {
  auto provider = InitAlphaVantageProvider("av-key", "free");
  EXPECT_EQ(provider->Enum(), "alphavantage");
  EXPECT_EQ(provider->Label(), "Alpha Vantage");
  ASSERT_EQ(provider->Categories(), std::vector<FetcherCategory>{FetcherCategory::AVStocks});
  EXPECT_EQ(provider->Lane(FetcherCategory::AVStocks)->CurrentThrottle(), milliseconds(200));
  ASSERT_EQ(provider->Headers().size(), 1u);
  EXPECT_EQ(provider->Headers()[0].Key, "Authorization");
  EXPECT_EQ(provider->Headers()[0].Value, "Bearer av-key");
  // Reserving on a category the provider lacks yields an error result, not a zero wait.
  auto missing = provider->ReserveSleepLane(FetcherCategory::PolygonStocks);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "Rate limit lane does not exist");
}

TEST(APIProviderTest, BarrierHoldsEveryLaneAndNeverMovesBack) {
  ManualClock clock;
  ProviderOptions options;
  options.now = clock.Function();
  auto provider = InitPolygonProvider("key", "starter", options);

  // Different lanes do not delay each other while the barrier lies in the past.
  EXPECT_EQ(provider->ReserveSleepLane(FetcherCategory::PolygonStocks).value(), nanoseconds(0));
  EXPECT_EQ(provider->ReserveSleepLane(FetcherCategory::PolygonOptions).value(), nanoseconds(0));
  // The second stocks reservation is spaced by that lane's own 50 ms, untouched by the options
  // reservation in between.
  EXPECT_EQ(provider->ReserveSleepLane(FetcherCategory::PolygonStocks).value(), milliseconds(50));

  provider->EnforceGlobalDelay(milliseconds(500));
  const Clock::time_point barrier = provider->barrierUntil();
  EXPECT_EQ(barrier, clock.Now() + milliseconds(500));
  provider->EnforceGlobalDelay(milliseconds(100));
  // A shorter delay does not pull the barrier earlier, because the barrier only moves forward.
  EXPECT_EQ(provider->barrierUntil(), barrier);

  // Stocks has a slot booked at +100ms, before the barrier: the slot starts at the barrier.
  EXPECT_EQ(provider->ReserveSleepLane(FetcherCategory::PolygonStocks).value(), milliseconds(500));
  EXPECT_EQ(provider->ReserveSleepLane(FetcherCategory::PolygonStocks).value(), milliseconds(550));
  // Futures had nothing booked, yet it still waits for the barrier, which holds every lane.
  EXPECT_EQ(provider->ReserveSleepLane(FetcherCategory::PolygonFutures).value(), milliseconds(500));
}

// The plan's rate holds for the key: however fast successes make a lane, and across lanes.
TEST(APIProviderTest, TheFreePlanKeepsTwelveSecondsBetweenAnyTwoRequests) {
  ManualClock clock;
  ProviderOptions options;
  options.now = clock.Function();
  auto provider = InitPolygonProvider("key", "free", options);
  EXPECT_EQ(provider->PlanSpacing(), seconds(12));
  // Twenty narrowings bring the lane's own throttle below 1 s, so any 12 s wait below must come
  // from the plan spacing.
  for (int i = 0; i < 20; ++i) provider->DecreaseDelayLane(FetcherCategory::PolygonStocks);
  ASSERT_LT(provider->Lane(FetcherCategory::PolygonStocks)->CurrentThrottle(), seconds(1));

  auto reserve = [&](FetcherCategory category) {
    return provider->ReserveSleepLane(category).value();
  };
  EXPECT_EQ(reserve(FetcherCategory::PolygonStocks), nanoseconds(0));
  EXPECT_EQ(reserve(FetcherCategory::PolygonStocks), seconds(12));
  // A different lane still waits, because the plan spacing is shared by every lane of the key:
  // crypto lands 12 s after the second stocks slot.
  EXPECT_EQ(reserve(FetcherCategory::PolygonCrypto), seconds(24));
  clock.Advance(seconds(30));
  // The last slot was booked at +24 s, so the next one falls at +36 s; with the clock at +30 s the
  // wait is 6 s.
  EXPECT_EQ(reserve(FetcherCategory::PolygonCrypto), seconds(6));

  // Starter has a zero plan spacing, so no key-wide spacing applies beyond each lane's own.
  EXPECT_EQ(InitPolygonProvider("key", "starter", options)->PlanSpacing(), nanoseconds(0));
}

TEST(APIProviderTest, BaseURLComesFromTheEnvironmentWhenSet) {
  ::unsetenv(kPolygonBaseURLEnv);
  EXPECT_EQ(PolygonBaseURL(), "https://api.massive.com");
  EXPECT_EQ(AlphaVantageBaseURL(), "https://www.alphavantage.co");
  ::setenv(kPolygonBaseURLEnv, "http://127.0.0.1:8080/", 1);
  // The value taken from the environment is used with its trailing slash removed.
  EXPECT_EQ(InitPolygonProvider("k", "free")->BaseURL(), "http://127.0.0.1:8080");
  ::unsetenv(kPolygonBaseURLEnv);
}

}  // namespace
}  // namespace qv::providers
