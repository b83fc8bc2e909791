#include "server/http/handler_pool.h"

#include <system_error>
#include <utility>

#include "log/logger.h"

namespace qv::http::detail {

HandlerPool::HandlerPool(size_t max_threads, std::chrono::steady_clock::duration idle_time,
                         size_t max_waiting)
    : max_threads_(max_threads < 1 ? 1 : max_threads),
      idle_time_(idle_time),
      max_waiting_(max_waiting) {}

HandlerPool::~HandlerPool() {
  std::list<std::jthread> threads;
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    threads = std::move(threads_);
    finished_.clear();
  }
  // Joined outside the lock: the workers need it to finish the queue.
  threads.clear();
}

void HandlerPool::reapFinished() {
  // A finished thread has let go of the lock for good, so joining it here cannot wait for us.
  for (Thread thread : finished_) threads_.erase(thread);
  finished_.clear();
}

void HandlerPool::Submit(std::function<void()> task) {
  base::MutexLock lock(mu_);
  submit(std::move(task));
}

bool HandlerPool::TrySubmit(std::function<void()> task) {
  base::MutexLock lock(mu_);
  reapFinished();
  const size_t free_threads = idle_ + (max_threads_ - threads_.size());
  if (tasks_.size() >= free_threads && tasks_.size() - free_threads >= max_waiting_) return false;
  submit(std::move(task));
  return true;
}

void HandlerPool::submit(std::function<void()> task) {
  reapFinished();
  tasks_.push_back(std::move(task));
  if (tasks_.size() > idle_ && threads_.size() < max_threads_) {
    threads_.emplace_front();
    Thread self = threads_.begin();
    try {
      *self = std::jthread([this, self] { workerLoop(self); });
      return;
    } catch (const std::system_error& e) {
      // Out of threads or memory: the task waits for a busy thread to become free, or for the
      // next Submit to try again.
      threads_.erase(self);
      log::Warnf("HTTP handler thread could not start: {}", e.what());
    }
  }
  cv_.notify_one();
}

void HandlerPool::workerLoop(Thread self) {
  for (;;) {
    std::function<void()> task;
    {
      base::MutexLock lock(mu_);
      ++idle_;
      bool woken = cv_.wait_for(lock, idle_time_, [&]() NO_THREAD_SAFETY_ANALYSIS {
        return stopping_ || !tasks_.empty();
      });
      --idle_;
      if (tasks_.empty()) {
        if (!woken && !stopping_) finished_.push_back(self);
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace qv::http::detail
