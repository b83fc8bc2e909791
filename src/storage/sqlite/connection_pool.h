#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "storage/sqlite/connection.h"
#include "storage/sqlite/write_turns.h"

namespace qv::storage {

class ConnectionPool;

// A connection borrowed from the pool; returned to it when this handle goes away.
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(ConnectionPool* pool, std::unique_ptr<Connection> conn)
      : pool_(pool), conn_(std::move(conn)) {}
  ~PooledConnection() { release(); }
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
      release();
      pool_ = other.pool_;
      conn_ = std::move(other.conn_);
    }
    return *this;
  }

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }

 private:
  void release();

  ConnectionPool* pool_ = nullptr;
  std::unique_ptr<Connection> conn_;
};

// A bounded pool of connections to one database file. Connections are opened on demand, up to
// the open limit; a caller that finds none free waits until one is returned or its context ends.
// Returned connections stay open while fewer than the idle limit are idle.
//
// Thread safety: every operation may be called from any thread. No lock is held while a
// connection is opened or while a caller waits.
class ConnectionPool {
 public:
  // `busy_timeout_ms` is given to each connection as it is opened.
  ConnectionPool(std::string path, int busy_timeout_ms);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Borrows a connection. Fails with the context's error if it ends while waiting, with the
  // open error if a new connection can't be opened, or "database is closed" after Close.
  base::Result<PooledConnection> Acquire(const base::Context& ctx) EXCLUDES(mu_);

  // Changes the limits; idle connections beyond the idle limit are closed at once.
  void SetLimits(int max_open, int max_idle) EXCLUDES(mu_);

  // Statements run on every connection opened from now on, right after it opens.
  void SetConnectionSetup(std::vector<std::string> statements) EXCLUDES(mu_);

  // Called with the text of every statement prepared on any connection handed out from now on.
  void SetPrepareObserver(std::function<void(std::string_view)> observer) EXCLUDES(mu_);

  // Closes the idle connections and refuses further borrowing; connections in use are closed as
  // they come back. Safe to call more than once.
  void Close() EXCLUDES(mu_);

  int OpenCount() const EXCLUDES(mu_);
  int IdleCount() const EXCLUDES(mu_);

  // The turns of this pool's writers: every write transaction and vacuum takes one.
  WriteTurns& Writers() { return writers_; }

 private:
  friend class PooledConnection;
  void giveBack(std::unique_ptr<Connection> conn) EXCLUDES(mu_);
  base::Result<std::unique_ptr<Connection>> openConnection(const std::vector<std::string>& setup);

  const std::string path_;
  const int busy_timeout_ms_;
  WriteTurns writers_;

  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::unique_ptr<Connection>> idle_ GUARDED_BY(mu_);
  int open_ GUARDED_BY(mu_) = 0;  // idle plus borrowed plus being opened
  int max_open_ GUARDED_BY(mu_) = 4;
  int max_idle_ GUARDED_BY(mu_) = 4;
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<std::string> setup_ GUARDED_BY(mu_);
  std::shared_ptr<const std::function<void(std::string_view)>> observer_ GUARDED_BY(mu_);
};

}  // namespace qv::storage
