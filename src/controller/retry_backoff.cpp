#include "controller/retry_backoff.h"

#include <algorithm>

namespace qv::controller {

RetryBackoff::RetryBackoff(std::chrono::nanoseconds base, std::chrono::nanoseconds max)
    : base_(base), max_(std::max(base, max)) {}

std::chrono::nanoseconds RetryBackoff::Fail(Clock::time_point now) {
  std::chrono::nanoseconds wait = base_;
  // Doubling stops at the cap, so the shift never overflows however many failures pile up.
  for (int i = 1; i < failures_ + 1 && wait < max_; ++i) wait *= 2;
  wait = std::min(wait, max_);
  ++failures_;
  retry_at_ = now + wait;
  return wait;
}

std::chrono::nanoseconds RetryBackoff::Hold(Clock::time_point now, std::chrono::nanoseconds wait) {
  retry_at_ = now + wait;
  return wait;
}

void RetryBackoff::Reset() {
  failures_ = 0;
  retry_at_.reset();
}

}  // namespace qv::controller
