#pragma once

#include <chrono>
#include <optional>

namespace qv::controller {

// How long a fetcher waits after failed runs before it may start again: `base` after the first
// failure, doubling with each further one up to `max`. A success (or anything else that makes the
// failures irrelevant) resets it.
//
// Thread safety: none; the owner serialises access.
class RetryBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  RetryBackoff(std::chrono::nanoseconds base, std::chrono::nanoseconds max);

  // Counts one failure at `now` and returns the wait it imposes.
  std::chrono::nanoseconds Fail(Clock::time_point now);
  // Holds the fetcher back for `wait` from `now` without counting a failure, so the next failure
  // waits no longer than it would have; returns `wait`.
  std::chrono::nanoseconds Hold(Clock::time_point now, std::chrono::nanoseconds wait);
  void Reset();

  // Whether a start at `now` must still wait.
  bool Waiting(Clock::time_point now) const { return retry_at_.has_value() && now < *retry_at_; }
  // When the fetcher may start again; nothing when no failure is counted.
  std::optional<Clock::time_point> RetryAt() const { return retry_at_; }
  int Failures() const { return failures_; }

 private:
  std::chrono::nanoseconds base_;
  std::chrono::nanoseconds max_;
  int failures_ = 0;
  std::optional<Clock::time_point> retry_at_;
};

}  // namespace qv::controller
