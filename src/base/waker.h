#pragma once

#include <chrono>
#include <cstdint>

#include "base/mutex.h"

namespace qv::base {

// The one wake-up source of a thread that waits on several inputs at once: channels notify it
// (Channel::SetWaker), and so may contexts (from an OnDone callback) and any other producer. The
// waiter reads Generation() before it looks at its inputs and then waits for a later
// notification or its next timer, so a notification between the look and the wait is never lost.
//
// Thread safety: every operation may be called from any thread.
class Waker {
 public:
  using Clock = std::chrono::steady_clock;

  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // The number of notifications so far.
  std::uint64_t Generation() const {
    MutexLock lock(mu_);
    return generation_;
  }

  void Notify() {
    {
      MutexLock lock(mu_);
      ++generation_;
    }
    cv_.notify_all();
  }

  // Waits until a notification after `seen` has come or `deadline` has passed.
  void WaitUntil(std::uint64_t seen, Clock::time_point deadline) {
    MutexLock lock(mu_);
    cv_.wait_until(lock, deadline, [&]() NO_THREAD_SAFETY_ANALYSIS { return generation_ != seen; });
  }

 private:
  mutable Mutex mu_;
  CondVar cv_;
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;
};

}  // namespace qv::base
