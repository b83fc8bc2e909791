/*
 * Lends out connections from a bounded pool. Acquire reuses an idle connection, or reserves a slot
 * in open_ and opens a new connection outside the lock, or waits on cv_ until one of those is
 * possible or the context ends. A PgLease hands its connection back through giveBack when it is
 * destroyed or assigned over. giveBack keeps the connection idle only if it was not discarded and
 * is still connected outside a transaction; otherwise it closes the connection outside the lock
 * and frees its slot. Each change to idle_ or open_ is followed by notify_all so that waiters
 * check again.
 */
#include "storage/postgres/pg_connection_pool.h"

#include <libpq-fe.h>

#include <cassert>
#include <utility>

namespace qv::storage {
namespace {

// Connected, and between transactions: the state a borrower expects.
bool usable(const PgConnection& conn) {
  return PQstatus(conn.handle()) == CONNECTION_OK &&
         PQtransactionStatus(conn.handle()) == PQTRANS_IDLE;
}

}  // namespace

// Releases this lease's own connection first, so that assigning over a live lease gives that
// connection back; `other` is left empty with its discard flag cleared.
PgLease& PgLease::operator=(PgLease&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::exchange(other.pool_, nullptr);
    conn_ = std::move(other.conn_);
    discard_ = std::exchange(other.discard_, false);
  }
  return *this;
}

void PgLease::release() {
  // A default-constructed lease has no pool and gives nothing back.
  if (conn_ != nullptr && pool_ != nullptr) pool_->giveBack(std::move(conn_), discard_);
  conn_.reset();
}

PgConnectionPool::PgConnectionPool(std::string conninfo, int max_connections)
    : conninfo_(std::move(conninfo)), max_connections_(max_connections) {
  assert(max_connections_ >= 1);
}

PgConnectionPool::~PgConnectionPool() {
  // Declared before the lock, so the idle connections are destroyed after the lock is released.
  std::vector<std::unique_ptr<PgConnection>> to_close;
  base::MutexLock lock(mu_);
  assert(open_ == static_cast<int>(idle_.size()) && "a lease outlives its pool");
  to_close.swap(idle_);
}

base::Result<PgLease> PgConnectionPool::Acquire(const base::Context& ctx) {
  // The callback takes the lock empty before notifying: a waiter that saw the context still
  // running under the lock holds it until it blocks in wait, so the notification cannot fall
  // between its check and its wait.
  base::Context::Registration wake = ctx.OnDone([this] {
    { base::MutexLock lock(mu_); }  // orders the wake-up after a waiter's predicate check
    cv_.notify_all();
  });
  {
    base::MutexLock lock(mu_);
    cv_.wait(lock, [&]() NO_THREAD_SAFETY_ANALYSIS {
      return ctx.Done() || !idle_.empty() || open_ < max_connections_;
    });
    // Checked first, so an ended context fails even when a connection is idle.
    if (ctx.Done()) return *ctx.Err();
    if (!idle_.empty()) {
      // The most recently given back connection is reused first.
      std::unique_ptr<PgConnection> conn = std::move(idle_.back());
      idle_.pop_back();
      return PgLease(this, std::move(conn));
    }
    ++open_;  // the slot is taken while the connection opens outside the lock
  }
  base::Result<PgConnection> opened = PgConnection::Open(conninfo_);
  if (!opened.ok()) {
    {
      base::MutexLock lock(mu_);
      // Frees the reserved slot and wakes waiters, so that one of them can try opening in its
      // place.
      --open_;
    }
    cv_.notify_all();
    return std::move(opened).error();
  }
  return PgLease(this, std::make_unique<PgConnection>(std::move(opened).value()));
}

void PgConnectionPool::giveBack(std::unique_ptr<PgConnection> conn, bool discard) {
  // A connection that can't be reused is closed here, outside the lock.
  std::unique_ptr<PgConnection> to_close;
  // A discarded connection is closed without being looked at; usable() runs outside the lock.
  const bool keep = !discard && usable(*conn);
  {
    base::MutexLock lock(mu_);
    if (keep) {
      idle_.push_back(std::move(conn));
    } else {
      to_close = std::move(conn);
      --open_;
    }
  }
  cv_.notify_all();
}

int PgConnectionPool::OpenCount() const {
  base::MutexLock lock(mu_);
  return open_;
}

int PgConnectionPool::IdleCount() const {
  base::MutexLock lock(mu_);
  return static_cast<int>(idle_.size());
}

}  // namespace qv::storage
