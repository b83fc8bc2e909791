#include "base/context.h"

#include <map>
#include <stop_token>
#include <utility>

namespace qv::base {
namespace {

// One thread for the whole process that ends contexts when their deadline passes. A context
// released before its deadline withdraws its entry, so the entries held are those of live
// contexts, not every deadline set within the longest timeout (a weak pointer in a lingering
// entry would keep the context's whole allocation).
class DeadlineTimer {
 public:
  using Key = std::pair<Context::Clock::time_point, std::uint64_t>;

  // Never destroyed: a context may go away, and withdraw its entry, during the process's exit.
  static DeadlineTimer& Instance() {
    static DeadlineTimer* const timer = new DeadlineTimer;
    return *timer;
  }

  // Returns the key that withdraws the entry.
  Key Schedule(Context::Clock::time_point when, std::weak_ptr<Context> ctx,
               std::function<void(Context&)> fire) {
    Key key;
    {
      MutexLock lock(mu_);
      key = {when, next_id_++};
      entries_.emplace(key, Entry{std::move(ctx), std::move(fire)});
    }
    cv_.notify_all();
    return key;
  }

  void Withdraw(const Key& key) {
    MutexLock lock(mu_);
    entries_.erase(key);
  }

  std::size_t Pending() const {
    MutexLock lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::weak_ptr<Context> ctx;
    std::function<void(Context&)> fire;
  };

  DeadlineTimer() : thread_([this](std::stop_token stop) { run(stop); }) {}

  void run(std::stop_token stop) {
    MutexLock lock(mu_);
    while (!stop.stop_requested()) {
      if (entries_.empty()) {
        cv_.wait(lock, stop, [&]() NO_THREAD_SAFETY_ANALYSIS { return !entries_.empty(); });
        continue;
      }
      const Key first = entries_.begin()->first;
      if (Context::Clock::now() < first.first) {
        // An entry scheduled meanwhile may be due earlier, or the one waited for withdrawn.
        cv_.wait_until(lock, stop, first.first, [&]() NO_THREAD_SAFETY_ANALYSIS {
          return entries_.empty() || entries_.begin()->first != first;
        });
        continue;
      }
      Entry entry = std::move(entries_.begin()->second);
      entries_.erase(entries_.begin());
      lock.unlock();
      if (auto ctx = entry.ctx.lock()) entry.fire(*ctx);
      lock.lock();
    }
  }

  mutable Mutex mu_;
  CondVar cv_;
  std::map<Key, Entry> entries_ GUARDED_BY(mu_);
  std::uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::jthread thread_;
};

}  // namespace

Context::Context(PassKey, ContextPtr parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

Context::~Context() {
  if (deadline_entry_ != 0) DeadlineTimer::Instance().Withdraw({*deadline_, deadline_entry_});
}

std::size_t detail::PendingDeadlines() {
  return DeadlineTimer::Instance().Pending();
}

ContextPtr Context::Background() {
  static const ContextPtr kRoot = std::make_shared<Context>(PassKey{}, nullptr, std::nullopt);
  return kRoot;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  return makeChild(parent, parent->deadline_);
}

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  if (parent->deadline_ && *parent->deadline_ <= deadline)
    return makeChild(parent, parent->deadline_);
  ContextPtr child = makeChild(parent, deadline);
  if (Clock::now() >= deadline) {
    child->finish(DeadlineExceeded());
  } else {
    child->deadline_entry_ =
        DeadlineTimer::Instance()
            .Schedule(deadline, child, [](Context& ctx) { ctx.finish(DeadlineExceeded()); })
            .second;
  }
  return child;
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

ContextPtr Context::makeChild(const ContextPtr& parent, std::optional<Clock::time_point> deadline) {
  auto child = std::make_shared<Context>(PassKey{}, parent, deadline);
  std::weak_ptr<Context> weak = child;
  // The parent's end reaches the child through a callback; the child unregisters when destroyed.
  child->parent_link_ = parent->OnDone([weak, parent_raw = parent.get()] {
    if (auto c = weak.lock()) c->finish(*parent_raw->Err());
  });
  return child;
}

void Context::Cancel() {
  finish(Canceled());
}

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  MutexLock lock(mu_);
  return err_;
}

void Context::finish(const Error& reason) const {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    MutexLock lock(mu_);
    if (err_) return;
    err_ = reason;
    done_.store(true, std::memory_order_release);
    callbacks.swap(callbacks_);
    firing_ = true;
    firing_thread_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  for (auto& [id, callback] : callbacks) callback();
  {
    MutexLock lock(mu_);
    firing_ = false;
  }
  cv_.notify_all();
}

Result<void> Context::SleepFor(Clock::duration duration) const {
  return SleepUntil(Clock::now() + duration);
}

Result<void> Context::SleepUntil(Clock::time_point when) const {
  MutexLock lock(mu_);
  cv_.wait_until(lock, when, [&]() NO_THREAD_SAFETY_ANALYSIS { return err_.has_value(); });
  if (err_) return *err_;
  return {};
}

void Context::Wait() const {
  MutexLock lock(mu_);
  cv_.wait(lock, [&]() NO_THREAD_SAFETY_ANALYSIS { return err_.has_value(); });
}

Context::Registration Context::OnDone(std::function<void()> callback) const {
  {
    MutexLock lock(mu_);
    if (!err_) {
      std::uint64_t id = next_callback_id_++;
      callbacks_.emplace(id, std::move(callback));
      return Registration(shared_from_this(), id);
    }
  }
  callback();
  return Registration();
}

void Context::unregister(std::uint64_t id) const {
  MutexLock lock(mu_);
  if (callbacks_.erase(id) > 0) return;
  // Already taken by finish(): wait until it has run, unless we are that callback's own thread.
  if (firing_ && firing_thread_ != std::this_thread::get_id()) {
    cv_.wait(lock, [&]() NO_THREAD_SAFETY_ANALYSIS { return !firing_; });
  }
}

Context::Registration::Registration(Registration&& other) noexcept
    : ctx_(std::move(other.ctx_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    ctx_ = std::move(other.ctx_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() {
  reset();
}

void Context::Registration::reset() {
  if (ctx_) ctx_->unregister(id_);
  ctx_.reset();
  id_ = 0;
}

}  // namespace qv::base
