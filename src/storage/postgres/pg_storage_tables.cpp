// Whole-table operations of PgStorage: staging tables, swaps, resets, purges and indexes. Each
// is one transaction of DDL, which PostgreSQL applies atomically.
#include "log/logger.h"
#include "storage/postgres/pg_ddl.h"
#include "storage/postgres/pg_indexes.h"
#include "storage/postgres/pg_storage.h"
#include "storage/sql_text.h"

namespace qv::storage {
namespace {

// The primary key's constraint (and index) is named after its table; a renamed table takes its
// new name's, so that the next table of the old name can have its own.
std::string renamePrimaryKeySql(const std::string& from, const std::string& to) {
  // IF EXISTS lets the step pass when no index of the old name exists. For from "bars_staging" and
  // to "bars" it renames "bars_staging_pkey" to "bars_pkey".
  return "ALTER INDEX IF EXISTS " + QuoteIdentifier(from + "_pkey") + " RENAME TO " +
         QuoteIdentifier(to + "_pkey");
}

// Turns a failed statement into an error prefixed with `what` and drops the result of a successful
// one, since these DDL steps need only success.
base::Result<void> step(base::Result<PgResult> result, std::string_view what) {
  if (!result.ok()) return base::Errorf("{}: {}", what, result.error());
  return {};
}

}  // namespace

// Creates `staging` from the kind's schema under the table-creation lock, then empties it so rows
// left by an earlier fill never reach the next swap; both steps commit together or not at all.
base::Result<void> PgStorage::PrepareStagingTable(const base::Context& ctx, const Persistable& kind,
                                                  const std::string& staging) {
  return inTransaction(ctx, [&](PgConnection& conn) -> base::Result<void> {
    QV_RETURN_IF_ERROR(lockTableCreation(conn));
    QV_RETURN_IF_ERROR(Ran(conn.Exec(PgCreateTableSql(kind.Schema(), staging))));
    return Ran(conn.Exec("TRUNCATE " + QuoteIdentifier(staging)));
  });
}

base::Result<void> PgStorage::SwapTables(const base::Context& ctx, const std::string& live,
                                         const std::string& staging, const IndexList& indexes) {
  // With equal names the first step would drop the very table that the rename then needs.
  if (live == staging) return base::Errorf("swap {}: live and staging table are the same", live);
  const std::string prefix = "swap " + live;
  // Drop, rename, key rename and indexes share one transaction: if any fails, the old live table
  // is back as it was and the staging table keeps its name.
  base::Result<void> swapped = inTransaction(ctx, [&](PgConnection& conn) -> base::Result<void> {
    QV_RETURN_IF_ERROR(
        step(conn.Exec("DROP TABLE IF EXISTS " + QuoteIdentifier(live)), prefix + ": drop live"));
    QV_RETURN_IF_ERROR(step(conn.Exec("ALTER TABLE " + QuoteIdentifier(staging) + " RENAME TO " +
                                      QuoteIdentifier(live)),
                            prefix + ": rename staging"));
    QV_RETURN_IF_ERROR(
        step(conn.Exec(renamePrimaryKeySql(staging, live)), prefix + ": rename primary key"));
    // The indexes are ensured under the live name inside the same transaction, so the new live
    // table is never visible without them.
    base::Result<void> indexed = EnsurePgIndexes(conn, live, indexes);
    if (!indexed.ok()) return base::Errorf("{}: ensure indexes: {}", prefix, indexed.error());
    return {};
  });
  // The staging name is forgotten either way: after a commit no table has it, and after a failure
  // it is not taken as verified. Only a commit marks `live` verified.
  forgetTable(staging);
  if (swapped.ok()) rememberTable(live);
  return swapped;
}

base::Result<void> PgStorage::ResetTable(const base::Context& ctx, const Persistable& zero_row,
                                         const IndexList& indexes) {
  const std::string table = zero_row.TableName();
  const std::string prefix = "reset " + table;
  // TRUNCATE keeps the table itself: a layout the user gave it (time partitions), its owner and
  // the rights of reader roles.
  base::Result<void> reset = inTransaction(ctx, [&](PgConnection& conn) -> base::Result<void> {
    QV_RETURN_IF_ERROR(
        step(conn.Exec(PgCreateTableSql(zero_row.Schema(), table)), prefix + ": create new live"));
    QV_RETURN_IF_ERROR(
        step(conn.Exec("TRUNCATE " + QuoteIdentifier(table)), prefix + ": empty the table"));
    base::Result<void> indexed = EnsurePgIndexes(conn, table, indexes);
    if (!indexed.ok()) return base::Errorf("{}: ensure indexes: {}", prefix, indexed.error());
    return {};
  });
  // A failed reset forgets the table, so the next write through ensureLiveTableReady creates and
  // indexes it again instead of trusting an earlier check.
  if (reset.ok()) {
    rememberTable(table);
  } else {
    forgetTable(table);
  }
  return reset;
}

// The live table and the source's state row go in one transaction; the table is forgotten first,
// so a purge that fails partway never leaves it marked verified.
base::Result<void> PgStorage::PurgeFetcherArtifacts(const base::Context& ctx,
                                                    const std::string& live,
                                                    const std::string& source_id) {
  forgetTable(live);
  const std::optional<std::string> params[] = {source_id};
  const std::optional<std::string> state_table[] = {QuoteIdentifier(FetcherState::kTableName)};
  base::Result<void> purged = inTransaction(ctx, [&](PgConnection& conn) -> base::Result<void> {
    base::Result<PgResult> dropped = conn.Exec("DROP TABLE IF EXISTS " + QuoteIdentifier(live));
    if (!dropped.ok()) return base::Errorf("drop {}: {}", live, dropped.error());
    base::Result<PgResult> has_state =
        conn.ExecParams("SELECT to_regclass($1) IS NOT NULL", state_table);
    if (!has_state.ok()) return base::Errorf("delete state {}: {}", source_id, has_state.error());
    // to_regclass gives NULL for a missing table, and the boolean comes back as text, "t" for
    // true, so any other answer means there is no state table to delete from.
    if (has_state->Text(0, 0) != "t") return {};  // no state was ever written
    base::Result<PgResult> deleted = conn.ExecParams(
        "DELETE FROM " + QuoteIdentifier(FetcherState::kTableName) + " WHERE source_id = $1",
        params);
    if (!deleted.ok()) return base::Errorf("delete state {}: {}", source_id, deleted.error());
    return {};
  });
  // Runs even when the transaction failed, one statement per table; a failed drop is only logged
  // and never changes the result. For live "bars" these are "bars_staging" and "bars_old".
  for (const std::string& other : {live + "_staging", live + "_old"}) {
    base::Result<void> dropped = Exec(ctx, "DROP TABLE IF EXISTS " + QuoteIdentifier(other));
    if (!dropped.ok()) log::Warnf("purge {}: drop {}: {}", source_id, other, dropped.error());
  }
  return purged;
}

// Plans on one connection, then applies the plan in a transaction; on_start and on_end may be
// empty and run only when there is something to change.
base::Result<void> PgStorage::EnsureIndexesMatch(const base::Context& ctx, const std::string& table,
                                                 const IndexList& indexes,
                                                 const std::function<void()>& on_start,
                                                 const std::function<void()>& on_end) {
  IndexPlan plan;
  QV_RETURN_IF_ERROR(onConnection(ctx, [&](PgConnection& conn) -> base::Result<void> {
    base::Result<IndexPlan> planned = PlanPgIndexChanges(conn, table, indexes);
    if (!planned.ok()) return planned.error();
    plan = std::move(planned).value();
    return {};
  }));
  if (plan.empty()) return {};
  if (on_start) on_start();
  base::Result<void> applied = inTransaction(
      ctx, [&](PgConnection& conn) { return ApplyPgIndexChanges(conn, table, plan); });
  // Called whether or not the change succeeded, so each on_start is matched.
  if (on_end) on_end();
  return applied;
}

}  // namespace qv::storage
