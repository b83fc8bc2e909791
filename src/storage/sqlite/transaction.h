#pragma once

#include <memory>
#include <optional>

#include "base/context.h"
#include "base/result.h"
#include "storage/sqlite/connection_pool.h"

namespace qv::storage {

// A transaction on a borrowed connection, bound to a context for its whole life. Rolls back when
// it goes away uncommitted, however the scope ends; the connection then returns to the pool.
class Transaction {
 public:
  enum class Mode {
    kWrite,  // BEGIN IMMEDIATE: takes the write lock up front (waiting under the busy timeout)
             // instead of failing at its first write when another connection committed meanwhile
    kRead,   // BEGIN: a read snapshot taken at the first read
  };

  // Borrows a connection and begins; a write first waits for its turn among the pool's writers.
  // Errors: the context's while waiting, the pool's, or the database's BEGIN error unchanged.
  static base::Result<std::unique_ptr<Transaction>> Begin(ConnectionPool& pool,
                                                          const base::Context& ctx, Mode mode);

  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Connection& conn() { return *conn_; }
  const base::Context& ctx() const { return ctx_; }

  // Commits; the database's error unchanged on failure (the transaction is then rolled back).
  base::Result<void> Commit();

 private:
  Transaction(std::optional<WriteTurns::Turn> turn, PooledConnection conn,
              const base::Context& ctx);

  std::optional<WriteTurns::Turn> turn_;  // a write's; passed on last, after the rollback
  PooledConnection conn_;
  const base::Context& ctx_;
  std::optional<Connection::ContextScope> scope_;
  bool finished_ = false;
};

}  // namespace qv::storage
