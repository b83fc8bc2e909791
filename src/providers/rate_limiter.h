#pragma once

#include <chrono>
#include <functional>

#include "base/mutex.h"

namespace qv::providers {

// One adaptive rate-limit lane: each reservation books the next slot `CurrentThrottle` after the
// previous one; Increase widens the spacing (×1.7) after a rate-limit answer, Decrease narrows it
// (×0.85) after any other answer, always within [MinThrottle, MaxThrottle]. A MaxThrottle of zero
// or less means no ceiling, and Increase then changes nothing.
//
// A reservation books its slot at once and never waits: the caller sleeps outside the lock, and a
// slot stays used even when the caller gives up waiting.
//
// Thread safety: every operation may be called from any thread; `mu_` serialises them, and each
// reads the clock once after taking it.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Nanos = std::chrono::nanoseconds;
  // The clock the lane reads; tests pass a manual one.
  using NowFunction = std::function<Clock::time_point()>;

  RateLimiter(Nanos initial_throttle, Nanos min_throttle, Nanos max_throttle, NowFunction now = {});
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Books the next slot and returns how long the caller must wait for it (never negative).
  Nanos ReserveSleep();
  // As ReserveSleep, but the slot starts no earlier than `barrier`.
  Nanos ReserveAfter(Clock::time_point barrier);
  void Increase();
  void Decrease();

  Nanos CurrentThrottle() const;
  Clock::time_point NextAllowed() const;
  Nanos MinThrottle() const { return min_throttle_; }
  Nanos MaxThrottle() const { return max_throttle_; }
  Clock::time_point Now() const { return now_(); }

 private:
  Nanos bookFrom(Clock::time_point start, Clock::time_point now) REQUIRES(mu_);

  // Constant after construction.
  const Nanos min_throttle_;
  const Nanos max_throttle_;
  const NowFunction now_;

  mutable base::Mutex mu_;
  // The zero instant lies in the past, so a fresh lane's first reservation is free.
  Clock::time_point next_allowed_ GUARDED_BY(mu_){};
  Nanos current_throttle_ GUARDED_BY(mu_);
};

}  // namespace qv::providers
