/*
 * Books rate-limited slots on one adaptive lane. Each call takes `mu_` and reads the clock once.
 * The reserve calls pick the slot start as the latest of now, `next_allowed_` and (for
 * ReserveAfter) the barrier, and bookFrom then moves `next_allowed_` one spacing past that start.
 * Increase and Decrease rescale the spacing through `scaled` and clamp it, so the next booking
 * uses the new spacing.
 */
#include "providers/rate_limiter.h"

#include <cstdint>
#include <utility>

namespace qv::providers {
namespace {

// Scales a spacing the way the lane arithmetic is defined: through a double, truncated toward zero.
RateLimiter::Nanos scaled(RateLimiter::Nanos throttle, double factor) {
  // Truncation drops fractions: a 7ns spacing times 0.85 gives 5.95, stored as 5ns.
  return RateLimiter::Nanos(static_cast<std::int64_t>(static_cast<double>(throttle.count()) * factor));
}

}  // namespace

// An empty NowFunction falls back to the steady clock.
RateLimiter::RateLimiter(Nanos initial_throttle, Nanos min_throttle, Nanos max_throttle, NowFunction now)
    : min_throttle_(min_throttle),
      max_throttle_(max_throttle),
      now_(now ? std::move(now) : NowFunction([] { return Clock::now(); })),
      current_throttle_(initial_throttle) {}

// Both callers pass a start no earlier than now, so the wait is never negative. With now at 0,
// `next_allowed_` at 3ms and a spacing of 2ms, the wait is 3ms and the next slot opens at 5ms.
RateLimiter::Nanos RateLimiter::bookFrom(Clock::time_point start, Clock::time_point now) {
  next_allowed_ = start + current_throttle_;
  return std::chrono::duration_cast<Nanos>(start - now);
}

RateLimiter::Nanos RateLimiter::ReserveSleep() {
  base::MutexLock lock(mu_);
  const Clock::time_point now = now_();
  const Clock::time_point start = next_allowed_ < now ? now : next_allowed_;
  return bookFrom(start, now);
}

RateLimiter::Nanos RateLimiter::ReserveAfter(Clock::time_point barrier) {
  base::MutexLock lock(mu_);
  const Clock::time_point now = now_();
  Clock::time_point start = barrier < now ? now : barrier;
  if (next_allowed_ > start) start = next_allowed_;
  // A negative spacing is raised to zero here, so this booking never sets `next_allowed_` before
  // its start.
  if (current_throttle_ < Nanos::zero()) current_throttle_ = Nanos::zero();
  return bookFrom(start, now);
}

void RateLimiter::Increase() {
  base::MutexLock lock(mu_);
  if (max_throttle_ <= Nanos::zero()) return;
  // The floor is applied after the ceiling, so a minimum above the maximum wins; 10ms widens to
  // 17ms.
  Nanos widened = scaled(current_throttle_, 1.7);
  if (widened > max_throttle_) widened = max_throttle_;
  if (widened < min_throttle_) widened = min_throttle_;
  current_throttle_ = widened;
}

void RateLimiter::Decrease() {
  base::MutexLock lock(mu_);
  Nanos narrowed = scaled(current_throttle_, 0.85);
  // The ceiling applies only when the maximum is positive; 10ms narrows to 8.5ms.
  if (max_throttle_ > Nanos::zero() && narrowed > max_throttle_) narrowed = max_throttle_;
  if (narrowed < min_throttle_) narrowed = min_throttle_;
  current_throttle_ = narrowed;
}

RateLimiter::Nanos RateLimiter::CurrentThrottle() const {
  base::MutexLock lock(mu_);
  return current_throttle_;
}

RateLimiter::Clock::time_point RateLimiter::NextAllowed() const {
  base::MutexLock lock(mu_);
  return next_allowed_;
}

}  // namespace qv::providers
