// On-demand index reconciliation of an existing table.
#include "storage/sqlite/sqlite_indexes.h"
#include "storage/sqlite/sqlite_storage.h"
#include "storage/sqlite/transaction.h"

namespace qv::storage {

base::Result<IndexPlan> SqliteStorage::planIndexChanges(const base::Context& ctx,
                                                        const std::string& table,
                                                        const IndexList& indexes) {
  base::Result<PooledConnection> conn = pool_->Acquire(ctx);
  if (!conn.ok()) return conn.error();
  return planIndexChangesOn(ctx, **conn, table, indexes);
}

base::Result<void> SqliteStorage::EnsureIndexesMatch(const base::Context& ctx,
                                                     const std::string& table,
                                                     const IndexList& indexes,
                                                     const std::function<void()>& on_start,
                                                     const std::function<void()>& on_end) {
  // The usual case, nothing to change, must never wait behind the writer at the gate.
  base::Result<IndexPlan> plan = planIndexChanges(ctx, table, indexes);
  if (!plan.ok()) return plan.error();
  if (plan->empty()) return {};

  base::WriterLock gate_lock(gate(table));
  plan = planIndexChanges(ctx, table, indexes);  // the first plan may be stale by now
  if (!plan.ok()) return plan.error();
  if (plan->empty()) return {};

  if (on_start) on_start();
  base::Result<void> result = [&]() -> base::Result<void> {
    base::Result<std::unique_ptr<Transaction>> tx =
        Transaction::Begin(*pool_, ctx, Transaction::Mode::kWrite);
    if (!tx.ok()) return tx.error();
    QV_RETURN_IF_ERROR(
        applyIndexChangesTx(ctx, (*tx)->conn(), table, plan->to_drop, plan->to_create));
    return (*tx)->Commit();
  }();  // the transaction has committed or rolled back before the end notification
  if (on_end) on_end();
  return result;
}

bool SqliteStorage::indexExists(const base::Context& ctx, const std::string& table,
                                const std::string& name) {
  base::Result<PooledConnection> conn = pool_->Acquire(ctx);
  if (!conn.ok()) return false;
  // NOCASE folds ASCII letters only, exactly as SQLite matches identifiers.
  base::Result<bool> found =
      (*conn)->HasRow(ctx,
                      "SELECT name FROM sqlite_master WHERE type='index' "
                      "AND name=? COLLATE NOCASE AND tbl_name=? COLLATE NOCASE;",
                      SqlArgs(name, table));
  return found.ok() && *found;
}

}  // namespace qv::storage
