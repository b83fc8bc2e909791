#pragma once

#include <pthread.h>

#include <atomic>
#include <thread>

#include "base/context.h"

namespace qv::app {

// A cancellation context that the interrupt signal (SIGINT) cancels. SIGINT is blocked in every
// thread created after construction and taken by a watcher thread instead, so the first interrupt
// cancels the context and later ones are absorbed until this object is destroyed. Construct it
// before starting any other thread. No other signal is touched.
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
  sigset_t previous_mask_;
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

}  // namespace qv::app
