#include "server/http/handler_pool.h"

#include <utility>

namespace qv::http::detail {

HandlerPool::HandlerPool(size_t max_threads) : max_threads_(max_threads < 1 ? 1 : max_threads) {}

HandlerPool::~HandlerPool() {
  std::vector<std::jthread> threads;
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    threads = std::move(threads_);
  }
  // Joined outside the lock: the workers need it to finish the queue.
  threads.clear();
}

void HandlerPool::Submit(std::function<void()> task) {
  base::MutexLock lock(mu_);
  tasks_.push_back(std::move(task));
  if (tasks_.size() > idle_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { workerLoop(); });
  } else {
    cv_.notify_one();
  }
}

void HandlerPool::workerLoop() {
  for (;;) {
    std::function<void()> task;
    {
      base::MutexLock lock(mu_);
      ++idle_;
      cv_.wait(lock, [&]() NO_THREAD_SAFETY_ANALYSIS { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace qv::http::detail
