/*
 * Runs one SQLite transaction on a connection borrowed from the pool. Begin takes a writer turn
 * for writes, then the connection, then issues BEGIN IMMEDIATE or BEGIN. The connection stays
 * bound to the caller's context until the transaction ends. Commit marks the transaction finished
 * whatever the outcome; an uncommitted transaction is rolled back by the destructor.
 */
#include "storage/sqlite/transaction.h"

namespace qv::storage {

Transaction::Transaction(std::optional<WriteTurns::Turn> turn, PooledConnection conn,
                         const base::Context& ctx)
    : turn_(std::move(turn)), conn_(std::move(conn)), ctx_(ctx) {
  scope_.emplace(*conn_, ctx_);
}

base::Result<std::unique_ptr<Transaction>> Transaction::Begin(ConnectionPool& pool,
                                                              const base::Context& ctx, Mode mode) {
  std::optional<WriteTurns::Turn> turn;
  // The turn is taken before the connection, so a waiting writer holds no pooled connection.
  if (mode == Mode::kWrite) {
    base::Result<WriteTurns::Turn> taken = pool.Writers().Take(ctx);
    if (!taken.ok()) return taken.error();
    turn = std::move(taken).value();
  }
  base::Result<PooledConnection> conn = pool.Acquire(ctx);
  if (!conn.ok()) return conn.error();
  std::unique_ptr<Transaction> tx(new Transaction(std::move(turn), std::move(conn).value(), ctx));
  // If BEGIN fails, tx goes away here. It is not in a transaction, so nothing is rolled back, and
  // the turn and connection are released.
  QV_RETURN_IF_ERROR(tx->conn_->Exec(ctx, mode == Mode::kWrite ? "BEGIN IMMEDIATE;" : "BEGIN;"));
  return tx;
}

Transaction::~Transaction() {
  // Unbind first so that a late cancellation can't interrupt the rollback itself.
  scope_.reset();
  if (!finished_ && conn_->InTransaction()) {
    (void)conn_->Exec(*base::Context::Background(), "ROLLBACK;");
  }
}

base::Result<void> Transaction::Commit() {
  // Set before COMMIT so the destructor never rolls back a second time; a failed commit is rolled
  // back just below.
  finished_ = true;
  base::Result<void> result = conn_->Exec(ctx_, "COMMIT;");
  if (!result.ok()) {
    scope_.reset();
    // Rolls back only if SQLite still holds the transaction open after the failed COMMIT.
    if (conn_->InTransaction()) (void)conn_->Exec(*base::Context::Background(), "ROLLBACK;");
  }
  return result;
}

}  // namespace qv::storage
