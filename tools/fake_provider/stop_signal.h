#pragma once

#include <chrono>

#include "base/mutex.h"

namespace qv::fake {

// A one-way flag that sleeping connection threads wait on, so stopping the server cuts short a
// stalled or slow answer.
//
// Thread safety: all methods may be called from any thread.
class StopSignal {
 public:
  void Stop() {
    base::MutexLock lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  bool Stopped() const {
    base::MutexLock lock(mu_);
    return stopped_;
  }
  // Sleeps for `duration`; false when the signal fired first.
  bool SleepFor(std::chrono::milliseconds duration) {
    base::MutexLock lock(mu_);
    return !cv_.wait_for(lock, duration, [this]() NO_THREAD_SAFETY_ANALYSIS { return stopped_; });
  }

 private:
  mutable base::Mutex mu_;
  base::CondVar cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace qv::fake
