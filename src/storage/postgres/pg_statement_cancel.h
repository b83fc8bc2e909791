#pragma once

#include <thread>

#include "base/context.h"
#include "storage/postgres/pg_connection_pool.h"

namespace qv::storage {

// While alive, a context that ends cancels the statement the leased connection runs: the
// statement then fails with PostgreSQL's "canceling statement due to user request". A lease whose
// statement was cancelled is discarded when this goes away, since the request may land on a
// later statement.
//
// The cancel request is sent from a thread of its own: it opens a connection to the server and
// waits for the answer, which the thread that ends the context (the process's deadline timer, a
// controller) must not wait for.
class PgStatementCancel {
 public:
  PgStatementCancel(const base::Context& ctx, PgLease& lease)
      : lease_(lease),
        registration_(
            ctx.OnDone([this] { canceller_ = std::thread([this] { (void)lease_->Cancel(); }); })) {}
  ~PgStatementCancel() {
    registration_ = base::Context::Registration();  // the callback has run or never will
    if (canceller_.joinable()) {
      canceller_.join();
      lease_.Discard();
    }
  }
  PgStatementCancel(const PgStatementCancel&) = delete;
  PgStatementCancel& operator=(const PgStatementCancel&) = delete;

 private:
  PgLease& lease_;
  // Set by the callback; read once the registration is gone. Declared before the registration,
  // whose callback may run (and set it) while the registration is made.
  std::thread canceller_;
  base::Context::Registration registration_;
};

}  // namespace qv::storage
