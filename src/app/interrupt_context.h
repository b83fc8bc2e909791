#pragma once

#include <atomic>
#include <thread>

#include "base/context.h"

namespace qv::app {

// A cancellation context that the stop signals (SIGINT and SIGTERM) cancel. Both are blocked in
// every thread created after construction and taken by a watcher thread instead, so the first stop
// signal cancels the context and later ones, of either kind, are absorbed. Construct it before
// starting any other thread. No other signal is touched.
//
// Destruction ends the watcher but leaves the stop signals blocked in the constructing thread: a
// signal that arrives from then until the process exits stays pending and is discarded at exit,
// instead of ending a process that is already on its way out with the signal's status.
class InterruptContext {
 public:
  InterruptContext();
  ~InterruptContext();
  InterruptContext(const InterruptContext&) = delete;
  InterruptContext& operator=(const InterruptContext&) = delete;

  const base::ContextPtr& Context() const { return ctx_; }

 private:
  void watch();

  base::ContextPtr ctx_;
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

}  // namespace qv::app
