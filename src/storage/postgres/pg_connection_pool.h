#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "storage/postgres/pg_connection.h"

namespace qv::storage {

class PgConnectionPool;

// A connection borrowed from a PgConnectionPool, given back when the lease goes away: kept for
// the next borrower when it is still usable (connected and outside any transaction) and not
// discarded, else closed. An empty lease (moved from) holds nothing.
//
// Thread safety: used by one thread at a time, like the connection it holds.
class PgLease {
 public:
  PgLease() = default;
  ~PgLease() { release(); }
  PgLease(PgLease&& other) noexcept = default;
  PgLease& operator=(PgLease&& other) noexcept;
  PgLease(const PgLease&) = delete;
  PgLease& operator=(const PgLease&) = delete;

  PgConnection& operator*() const { return *conn_; }
  PgConnection* operator->() const { return conn_.get(); }

  // Closes the connection instead of giving it back, for one whose state is unknown: a cancel
  // request was sent (it may still land on a later statement), a stream was left unread.
  void Discard() { discard_ = true; }

 private:
  friend class PgConnectionPool;
  PgLease(PgConnectionPool* pool, std::unique_ptr<PgConnection> conn)
      : pool_(pool), conn_(std::move(conn)) {}
  void release();

  PgConnectionPool* pool_ = nullptr;
  std::unique_ptr<PgConnection> conn_;
  bool discard_ = false;
};

// At most `max_connections` connections to one PostgreSQL database, opened from `conninfo` when
// a borrower finds none idle. A borrower that finds every connection leased waits until one is
// given back or its context ends. Leases must not outlive the pool.
//
// Thread safety: every operation may be called from any thread. No lock is held while a
// connection opens or closes, nor while a borrower waits (but the condition variable's own).
class PgConnectionPool {
 public:
  // `max_connections` must be at least 1.
  PgConnectionPool(std::string conninfo, int max_connections);
  ~PgConnectionPool();
  PgConnectionPool(const PgConnectionPool&) = delete;
  PgConnectionPool& operator=(const PgConnectionPool&) = delete;

  // Borrows a connection. Fails with the context's error if it ends first (also when it has
  // ended already), or with the error of opening a new connection.
  base::Result<PgLease> Acquire(const base::Context& ctx) EXCLUDES(mu_);

  int MaxConnections() const { return max_connections_; }
  int OpenCount() const EXCLUDES(mu_);
  int IdleCount() const EXCLUDES(mu_);

 private:
  friend class PgLease;
  void giveBack(std::unique_ptr<PgConnection> conn, bool discard) EXCLUDES(mu_);

  const std::string conninfo_;
  const int max_connections_;

  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::unique_ptr<PgConnection>> idle_ GUARDED_BY(mu_);
  int open_ GUARDED_BY(mu_) = 0;  // idle plus leased plus being opened
};

}  // namespace qv::storage
