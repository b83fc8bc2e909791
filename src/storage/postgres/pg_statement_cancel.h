#pragma once

#include <atomic>

#include "base/context.h"
#include "storage/postgres/pg_connection_pool.h"

namespace qv::storage {

// While alive, a context that ends cancels the statement the leased connection runs: the
// statement then fails with PostgreSQL's "canceling statement due to user request". A lease whose
// statement was cancelled is discarded when this goes away, since the request may land on a
// later statement.
class PgStatementCancel {
 public:
  PgStatementCancel(const base::Context& ctx, PgLease& lease)
      : lease_(lease), registration_(ctx.OnDone([this] {
          fired_ = true;
          (void)lease_->Cancel();
        })) {}
  ~PgStatementCancel() {
    registration_ = base::Context::Registration();  // the callback has run or never will
    if (fired_) lease_.Discard();
  }
  PgStatementCancel(const PgStatementCancel&) = delete;
  PgStatementCancel& operator=(const PgStatementCancel&) = delete;

 private:
  PgLease& lease_;
  std::atomic<bool> fired_{false};
  base::Context::Registration registration_;
};

}  // namespace qv::storage
