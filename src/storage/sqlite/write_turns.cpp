/*
 * Take waits until the turn is free or the context ends, then claims it; giveBack frees it and
 * wakes all waiters.
 */
#include "storage/sqlite/write_turns.h"

namespace qv::storage {

base::Result<WriteTurns::Turn> WriteTurns::Take(const base::Context& ctx) {
  base::Context::Registration wake = ctx.OnDone([this] {
    { base::MutexLock lock(mu_); }  // orders the wake-up after a waiter's predicate check
    cv_.notify_all();
  });
  base::MutexLock lock(mu_);
  cv_.wait(lock, [&]() NO_THREAD_SAFETY_ANALYSIS { return !taken_ || ctx.Done(); });
  // Still taken here means the context ended the wait.
  if (taken_) return *ctx.Err();
  taken_ = true;
  return Turn(this);
}

void WriteTurns::giveBack() {
  {
    base::MutexLock lock(mu_);
    taken_ = false;
  }
  cv_.notify_all();
}

}  // namespace qv::storage
