#pragma once

#include "base/mutex.h"

namespace qv::base {

// Counts outstanding tasks; Wait blocks until the count is back at zero.
//
// Thread safety: every operation may be called from any thread.
class WaitGroup {
 public:
  void Add(int delta = 1) {
    // Notified under the lock: a waiter commonly destroys the group as soon as Wait returns,
    // which it cannot do before this call has let go of the lock and is done with the group.
    MutexLock lock(mu_);
    count_ += delta;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    MutexLock lock(mu_);
    cv_.wait(lock, [&]() NO_THREAD_SAFETY_ANALYSIS { return count_ <= 0; });
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace qv::base
