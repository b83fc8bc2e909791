#include "base/context.h"

#include <queue>
#include <stop_token>

namespace qv::base {
namespace {

// One thread for the whole process that ends contexts when their deadline passes.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer timer;
    return timer;
  }

  void Schedule(Context::Clock::time_point when, std::weak_ptr<Context> ctx, std::function<void(Context&)> fire) {
    {
      MutexLock lock(mu_);
      entries_.push(Entry{when, std::move(ctx), std::move(fire)});
    }
    cv_.notify_all();
  }

 private:
  struct Entry {
    Context::Clock::time_point when;
    std::weak_ptr<Context> ctx;
    std::function<void(Context&)> fire;
    bool operator>(const Entry& other) const { return when > other.when; }
  };

  DeadlineTimer() : thread_([this](std::stop_token stop) { run(stop); }) {}

  void run(std::stop_token stop) {
    MutexLock lock(mu_);
    while (!stop.stop_requested()) {
      if (entries_.empty()) {
        cv_.wait(lock, stop, [&]() NO_THREAD_SAFETY_ANALYSIS { return !entries_.empty(); });
        continue;
      }
      auto when = entries_.top().when;
      if (Context::Clock::now() < when) {
        // An entry scheduled meanwhile may be due earlier than the one waited for.
        cv_.wait_until(lock, stop, when, [&]() NO_THREAD_SAFETY_ANALYSIS { return entries_.top().when < when; });
        continue;
      }
      Entry entry = entries_.top();
      entries_.pop();
      lock.unlock();
      if (auto ctx = entry.ctx.lock()) entry.fire(*ctx);
      lock.lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> entries_ GUARDED_BY(mu_);
  std::jthread thread_;
};

}  // namespace

Context::Context(PassKey, ContextPtr parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

Context::~Context() = default;

ContextPtr Context::Background() {
  static const ContextPtr kRoot = std::make_shared<Context>(PassKey{}, nullptr, std::nullopt);
  return kRoot;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) { return makeChild(parent, parent->deadline_); }

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  if (parent->deadline_ && *parent->deadline_ <= deadline) return makeChild(parent, parent->deadline_);
  ContextPtr child = makeChild(parent, deadline);
  if (Clock::now() >= deadline) {
    child->finish(DeadlineExceeded());
  } else {
    DeadlineTimer::Instance().Schedule(deadline, child, [](Context& ctx) { ctx.finish(DeadlineExceeded()); });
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

void Context::Cancel() { finish(Canceled()); }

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

Result<void> Context::SleepFor(Clock::duration duration) const { return SleepUntil(Clock::now() + duration); }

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

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  if (ctx_) ctx_->unregister(id_);
  ctx_.reset();
  id_ = 0;
}

}  // namespace qv::base
