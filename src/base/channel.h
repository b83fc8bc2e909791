#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/waker.h"

namespace qv::base {

// The error a send on a closed channel, or a receive on a closed and drained one, reports.
const Error& ChannelClosed();

// A bounded FIFO queue between threads. A capacity of 0 makes a hand-off channel: a send waits
// until a receiver is waiting for the value.
//
// Thread safety: every operation may be called from any thread. No lock is held while a caller
// waits for room or for a value other than the channel's own (released while waiting).
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room, then queues the value. Fails with ChannelClosed() if the channel is closed
  // before the value is queued.
  Result<void> Send(T value) { return send(std::move(value), nullptr); }
  // As Send, but also gives up with the context's error when the context ends first.
  Result<void> Send(T value, const Context& ctx) { return send(std::move(value), &ctx); }

  // Queues the value only if that needs no waiting; returns whether it was queued.
  bool Offer(T value) {
    Waker* waker;
    {
      MutexLock lock(mu_);
      if (closed_ || !hasRoom()) return false;
      items_.push_back(std::move(value));
      waker = waker_;
    }
    cv_.notify_all();
    if (waker != nullptr) waker->Notify();
    return true;
  }

  // Lets one thread wait on several channels and timers at once: `waker` is notified whenever a
  // value is queued or the channel closes, and that thread takes values with TryReceive. On a
  // hand-off channel the watching thread counts as a receiver that is always waiting, so one
  // sender at a time hands its value over at once. Null stops the notifications. The waker must
  // outlive the channel or be removed first.
  void SetWaker(Waker* waker) {
    {
      MutexLock lock(mu_);
      waker_ = waker;
    }
    cv_.notify_all();
  }

  // Waits for a value. Nothing once the channel is closed and every queued value was taken.
  std::optional<T> Receive() {
    Result<T> result = receive(nullptr);
    if (!result.ok()) return std::nullopt;
    return std::move(result).value();
  }
  // As Receive, but gives up with the context's error when the context ends first; a closed and
  // drained channel gives ChannelClosed().
  Result<T> Receive(const Context& ctx) { return receive(&ctx); }

  // A queued value if there is one, without waiting.
  std::optional<T> TryReceive() {
    std::optional<T> value;
    {
      MutexLock lock(mu_);
      if (items_.empty()) return std::nullopt;
      value.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    cv_.notify_all();
    return value;
  }

  // Refuses further sends and wakes every waiter. Values already queued can still be received.
  void Close() {
    Waker* waker;
    {
      MutexLock lock(mu_);
      closed_ = true;
      waker = waker_;
    }
    cv_.notify_all();
    if (waker != nullptr) waker->Notify();
  }

  std::size_t Size() const {
    MutexLock lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }
  bool Closed() const {
    MutexLock lock(mu_);
    return closed_;
  }

 private:
  // A buffered channel has room below its capacity; a hand-off channel has room for each
  // receiver that waits and has not been served yet.
  bool hasRoom() const REQUIRES(mu_) {
    if (capacity_ > 0) return items_.size() < capacity_;
    return items_.size() < waiting_receivers_ + (waker_ != nullptr ? 1 : 0);
  }

  Context::Registration wakeOnDone(const Context* ctx) {
    if (ctx == nullptr) return {};
    return ctx->OnDone([this] {
      { MutexLock lock(mu_); }  // orders the wake-up after a waiter's predicate check
      cv_.notify_all();
    });
  }

  Result<void> send(T value, const Context* ctx) {
    Context::Registration registration = wakeOnDone(ctx);
    Waker* waker;
    {
      MutexLock lock(mu_);
      cv_.wait(lock, [&]() NO_THREAD_SAFETY_ANALYSIS {
        return closed_ || hasRoom() || (ctx != nullptr && ctx->Done());
      });
      if (closed_) return ChannelClosed();
      if (!hasRoom()) return *ctx->Err();
      items_.push_back(std::move(value));
      waker = waker_;
    }
    cv_.notify_all();
    if (waker != nullptr) waker->Notify();
    return {};
  }

  Result<T> receive(const Context* ctx) {
    Context::Registration registration = wakeOnDone(ctx);
    std::optional<T> value;
    {
      MutexLock lock(mu_);
      ++waiting_receivers_;
      if (capacity_ == 0) cv_.notify_all();  // a hand-off sender may now proceed
      cv_.wait(lock, [&]() NO_THREAD_SAFETY_ANALYSIS {
        return !items_.empty() || closed_ || (ctx != nullptr && ctx->Done());
      });
      --waiting_receivers_;
      if (items_.empty()) {
        if (closed_) return ChannelClosed();
        return *ctx->Err();
      }
      value.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    cv_.notify_all();
    return std::move(*value);
  }

  const std::size_t capacity_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<T> items_ GUARDED_BY(mu_);
  std::size_t waiting_receivers_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  Waker* waker_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace qv::base
