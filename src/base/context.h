#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"

namespace qv::base {

class Context;
using ContextPtr = std::shared_ptr<Context>;

// A node in a tree of cancellation scopes. Cancelling a context cancels every context derived
// from it; a context may also end by itself when its deadline passes. Once ended, a context stays
// ended and reports the same error (Canceled() or DeadlineExceeded()) forever.
//
// Thread safety: every operation may be called from any thread. Callbacks registered with OnDone
// run on the thread that ends the context, outside every lock of the context.
class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never ends.
  static ContextPtr Background();
  static ContextPtr WithCancel(const ContextPtr& parent);
  static ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, Clock::duration timeout);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Ends this context and its descendants with Canceled(). No effect once ended.
  void Cancel();

  bool Done() const { return done_.load(std::memory_order_acquire); }
  // The error the context ended with; nothing while it is live.
  std::optional<Error> Err() const;
  // The earliest deadline on the path to the root, if any.
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Waits for the duration (or until the time point); returns the context's error if it ends first.
  Result<void> SleepFor(Clock::duration duration) const;
  Result<void> SleepUntil(Clock::time_point when) const;
  // Blocks until the context has ended.
  void Wait() const;

  // Keeps a callback registered; dropping it unregisters. Once the destructor returns, the callback
  // is neither running (unless on this very thread) nor will it run.
  class [[nodiscard]] Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();

   private:
    friend class Context;
    Registration(std::shared_ptr<const Context> ctx, std::uint64_t id)
        : ctx_(std::move(ctx)), id_(id) {}
    void reset();
    std::shared_ptr<const Context> ctx_;
    std::uint64_t id_ = 0;
  };

  // Runs `callback` once when the context ends: at once on this thread if it already has. The
  // callback must be quick and must not block (typically it wakes a waiter).
  Registration OnDone(std::function<void()> callback) const;

 private:
  struct PassKey {};

 public:
  // Use the factory functions; the constructor is public only for make_shared.
  Context(PassKey, ContextPtr parent, std::optional<Clock::time_point> deadline);

 private:
  static ContextPtr makeChild(const ContextPtr& parent, std::optional<Clock::time_point> deadline);
  void finish(const Error& reason) const;
  void unregister(std::uint64_t id) const;

  // Constant after construction.
  const ContextPtr parent_;
  const std::optional<Clock::time_point> deadline_;

  mutable std::atomic<bool> done_{false};
  mutable Mutex mu_;
  mutable CondVar cv_;
  mutable std::optional<Error> err_ GUARDED_BY(mu_);
  mutable std::map<std::uint64_t, std::function<void()>> callbacks_ GUARDED_BY(mu_);
  mutable std::uint64_t next_callback_id_ GUARDED_BY(mu_) = 1;
  // Set while finish() runs the callbacks outside the lock.
  mutable bool firing_ GUARDED_BY(mu_) = false;
  mutable std::thread::id firing_thread_ GUARDED_BY(mu_);
  // The registration this context holds on its parent, so the parent's end reaches it.
  Registration parent_link_;
  // The entry of its own deadline in the process's deadline timer (0: none), withdrawn when the
  // context goes away. Set once by WithDeadline before the context is shared.
  std::uint64_t deadline_entry_ = 0;
};

namespace detail {
// How many deadlines the process's deadline timer holds (for tests).
std::size_t PendingDeadlines();
}  // namespace detail

}  // namespace qv::base
