#pragma once

#include <chrono>

namespace qv::controller {

// A periodic deadline that a loop waits for alongside its queues. It is due once its time has
// come; Advance moves it one period on, and past `now` if the loop fell behind, so ticks missed
// while the loop was busy are dropped rather than delivered in a burst.
class LoopTimer {
 public:
  using Clock = std::chrono::steady_clock;

  LoopTimer(std::chrono::nanoseconds period, Clock::time_point start)
      : period_(period), next_(start + period) {}

  bool Due(Clock::time_point now) const { return now >= next_; }
  Clock::time_point Next() const { return next_; }
  void Advance(Clock::time_point now) {
    next_ += period_;
    if (next_ <= now) next_ = now + period_;
  }

 private:
  std::chrono::nanoseconds period_;
  Clock::time_point next_;
};

}  // namespace qv::controller
