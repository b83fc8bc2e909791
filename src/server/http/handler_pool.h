#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace qv::http::detail {

// The threads that run request handlers. Handlers block (queries, long exports), so each runs on a
// thread of its own: an idle thread is reused, a new one is started while all are busy, up to
// `max_threads`; beyond that, tasks wait in the order they came. A thread idle for `idle_time`
// ends, so a burst of requests does not leave its threads behind. At most `max_waiting` tasks
// wait for a thread when submitted with TrySubmit.
//
// Thread safety: Submit and TrySubmit may be called from any thread. The destructor runs every
// task still queued, then joins the threads.
class HandlerPool {
 public:
  explicit HandlerPool(size_t max_threads,
                       std::chrono::steady_clock::duration idle_time = std::chrono::seconds(60),
                       size_t max_waiting = SIZE_MAX);
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;
  ~HandlerPool();

  void Submit(std::function<void()> task) EXCLUDES(mu_);
  // Submits unless `max_waiting` tasks wait already and no thread is free or may start; false
  // then, and the task is dropped.
  bool TrySubmit(std::function<void()> task) EXCLUDES(mu_);

 private:
  void submit(std::function<void()> task) REQUIRES(mu_);
  using Thread = std::list<std::jthread>::iterator;

  void workerLoop(Thread self);
  // Joins the threads that ended for idleness.
  void reapFinished() REQUIRES(mu_);

  // Constant after construction.
  const size_t max_threads_;
  const std::chrono::steady_clock::duration idle_time_;
  const size_t max_waiting_;

  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::list<std::jthread> threads_ GUARDED_BY(mu_);
  std::vector<Thread> finished_ GUARDED_BY(mu_);
};

}  // namespace qv::http::detail
