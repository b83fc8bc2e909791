#pragma once

#include <thread>

#include "base/context.h"
#include "storage/postgres/pg_connection.h"
#include "storage/postgres/pg_connection_pool.h"

namespace qv::storage {

// While alive, a context that ends cancels the statement `conn` runs: the statement then fails
// with PostgreSQL's "canceling statement due to user request".
//
// The cancel request is sent from a thread of its own: it opens a connection to the server and
// waits for the answer, which the thread that ends the context (the process's deadline timer, a
// controller) must not wait for.
class PgCancelOnDone {
 public:
  PgCancelOnDone(const base::Context& ctx, const PgConnection& conn)
      : registration_(ctx.OnDone(
            [this, &conn] { canceller_ = std::thread([&conn] { (void)conn.Cancel(); }); })) {}
  ~PgCancelOnDone() { Stop(); }
  PgCancelOnDone(const PgCancelOnDone&) = delete;
  PgCancelOnDone& operator=(const PgCancelOnDone&) = delete;

  // Ends the watch: no cancel request is sent after it returns. Whether one was sent, which may
  // still land on a later statement of the connection.
  bool Stop() {
    registration_ = base::Context::Registration();  // the callback has run or never will
    if (!canceller_.joinable()) return sent_;
    canceller_.join();
    sent_ = true;
    return true;
  }

 private:
  // Set by the callback; read once the registration is gone. Declared before the registration,
  // whose callback may run (and set it) while the registration is made.
  std::thread canceller_;
  bool sent_ = false;
  base::Context::Registration registration_;
};

// PgCancelOnDone for a leased connection, which is discarded when a cancel request was sent.
class PgStatementCancel {
 public:
  PgStatementCancel(const base::Context& ctx, PgLease& lease)
      : lease_(lease), cancel_(ctx, *lease) {}
  ~PgStatementCancel() {
    if (cancel_.Stop()) lease_.Discard();
  }
  PgStatementCancel(const PgStatementCancel&) = delete;
  PgStatementCancel& operator=(const PgStatementCancel&) = delete;

 private:
  PgLease& lease_;
  PgCancelOnDone cancel_;
};

}  // namespace qv::storage
