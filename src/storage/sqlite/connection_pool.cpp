/*
 * Lends connections to one database file under a mutex and condition variable. Acquire reuses an
 * idle connection, or reserves a slot in open_ and opens a new one outside the lock, or waits
 * until a return, a limit change, Close or the caller's context ending wakes it. A
 * PooledConnection hands its connection back through giveBack, which either keeps it idle or
 * closes it depending on the limits and Close. Each path that closes a connection or fails to open
 * one lowers open_. Setup statements and the prepare observer are copied under the lock for each
 * connection handed out.
 */
#include "storage/sqlite/connection_pool.h"

#include <utility>

namespace qv::storage {

void PooledConnection::release() {
  // A default or moved-from handle has nothing to give back.
  if (conn_ != nullptr && pool_ != nullptr) pool_->giveBack(std::move(conn_));
  conn_.reset();
}

ConnectionPool::ConnectionPool(std::string path, int busy_timeout_ms)
    : path_(std::move(path)), busy_timeout_ms_(busy_timeout_ms) {}

ConnectionPool::~ConnectionPool() {
  Close();
}

base::Result<PooledConnection> ConnectionPool::Acquire(const base::Context& ctx) {
  base::Context::Registration wake = ctx.OnDone([this] {
    { base::MutexLock lock(mu_); }  // orders the wake-up after a waiter's predicate check
    cv_.notify_all();
  });
  std::vector<std::string> setup;
  std::shared_ptr<const std::function<void(std::string_view)>> observer;
  {
    base::MutexLock lock(mu_);
    cv_.wait(lock, [&]() NO_THREAD_SAFETY_ANALYSIS {
      return closed_ || !idle_.empty() || open_ < max_open_ || ctx.Done();
    });
    if (closed_) return base::Error("database is closed");
    // An idle connection is handed out even if the context has just ended, since that branch comes
    // before the context check.
    if (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      conn->SetPrepareObserver(observer_);
      return PooledConnection(this, std::move(conn));
    }
    if (ctx.Done()) return *ctx.Err();
    // The reserved slot counts toward max_open_, so another Acquire cannot open past the limit
    // while this one opens without the lock.
    ++open_;  // reserve the slot while opening outside the lock
    setup = setup_;
    observer = observer_;
  }
  base::Result<std::unique_ptr<Connection>> conn = openConnection(setup);
  if (!conn.ok()) {
    {
      base::MutexLock lock(mu_);
      // The reservation is released and waiters are woken, because a slot is free again.
      --open_;
    }
    cv_.notify_all();
    return conn.error();
  }
  (*conn)->SetPrepareObserver(std::move(observer));
  return PooledConnection(this, std::move(conn).value());
}

base::Result<std::unique_ptr<Connection>> ConnectionPool::openConnection(
    const std::vector<std::string>& setup) {
  base::Result<std::unique_ptr<Connection>> conn = Connection::Open(path_, busy_timeout_ms_);
  if (!conn.ok()) return conn.error();
  for (const std::string& statement : setup) {
    // Setup runs under the background context, so cancelling the caller does not abort setup
    // halfway.
    QV_RETURN_IF_ERROR((*conn)->Exec(*base::Context::Background(), statement));
  }
  (*conn)->RefreshBusyHandler();
  return conn;
}

void ConnectionPool::giveBack(std::unique_ptr<Connection> conn) {
  std::unique_ptr<Connection> to_close;
  {
    base::MutexLock lock(mu_);
    // The observer is cleared so that the next borrower gets the pool's current observer.
    conn->SetPrepareObserver(nullptr);
    // The third test closes connections that lowered limits left in excess. With 4 borrowed and
    // max_open_ lowered to 2, the first two returns are closed (open_ 4, then 3) and the rest are
    // kept idle.
    if (closed_ || static_cast<int>(idle_.size()) >= max_idle_ || open_ > max_open_) {
      to_close = std::move(conn);
      --open_;
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  cv_.notify_all();
  // `to_close` closes here, outside the lock.
}

void ConnectionPool::SetLimits(int max_open, int max_idle) {
  std::vector<std::unique_ptr<Connection>> to_close;
  {
    base::MutexLock lock(mu_);
    max_open_ = max_open;
    max_idle_ = max_idle;
    // Only idle connections are trimmed here; borrowed ones beyond max_open_ are closed as they
    // come back.
    while (static_cast<int>(idle_.size()) > max_idle_) {
      to_close.push_back(std::move(idle_.back()));
      idle_.pop_back();
      --open_;
    }
  }
  cv_.notify_all();
}

void ConnectionPool::SetConnectionSetup(std::vector<std::string> statements) {
  base::MutexLock lock(mu_);
  setup_ = std::move(statements);
}

void ConnectionPool::SetPrepareObserver(std::function<void(std::string_view)> observer) {
  base::MutexLock lock(mu_);
  if (observer) {
    observer_ = std::make_shared<const std::function<void(std::string_view)>>(std::move(observer));
  } else {
    observer_.reset();
  }
}

void ConnectionPool::Close() {
  std::vector<std::unique_ptr<Connection>> to_close;
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    // Borrowed connections stay counted until giveBack closes them.
    open_ -= static_cast<int>(idle_.size());
    // The idle connections close when to_close is destroyed, after the lock is released.
    to_close.swap(idle_);
  }
  cv_.notify_all();
}

int ConnectionPool::OpenCount() const {
  base::MutexLock lock(mu_);
  return open_;
}

int ConnectionPool::IdleCount() const {
  base::MutexLock lock(mu_);
  return static_cast<int>(idle_.size());
}

}  // namespace qv::storage
