// Whole-table operations of Storage: swap, reset, purge, vacuum and the row-count estimate.
#include <cctype>
#include <charconv>
#include <chrono>

#include "base/text.h"
#include "log/logger.h"
#include "storage/sql_text.h"
#include "storage/sqlite/pending_drops.h"
#include "storage/sqlite/sqlite_ddl.h"
#include "storage/sqlite/sqlite_indexes.h"
#include "storage/sqlite/sqlite_storage.h"
#include "storage/sqlite/transaction.h"

namespace qv::storage {
namespace {

// The background context that deferredDropOld builds expires after this, so a slow drop of a large
// old table gives up and leaves the table for maintenance.
constexpr auto kDeferredDropTimeout = std::chrono::seconds(2);

// For example, "prices" becomes "prices_old"; ResetTable records this name as a pending drop.
std::string oldName(const std::string& table) {
  return table + "_old";
}

// Both names are quoted, so a name with spaces or quote characters still forms a single
// identifier.
std::string renameSql(const std::string& from, const std::string& to) {
  return "ALTER TABLE " + QuoteIdentifier(from) + " RENAME TO " + QuoteIdentifier(to) + ";";
}

// Wraps a failure as "<what>: <cause>".
base::Result<void> step(base::Result<void> result, std::string_view what) {
  if (!result.ok()) return base::Errorf("{}: {}", what, result.error());
  return {};
}

// Runs `sql` and wraps a failure as "<what>: <cause>".
base::Result<void> step(Transaction& tx, const std::string& sql, std::string_view what) {
  return step(tx.conn().Exec(tx.ctx(), sql), what);
}

// An old table left behind by an interrupted reset would otherwise block the rename for good.
base::Result<void> dropLeftoverOld(Transaction& tx, const std::string& old, std::string_view what) {
  return step(DropTableAndRecord(tx.ctx(), tx.conn(), old), what);
}

}  // namespace

// Under both exclusive gates and in one write transaction: an existing live table moves to
// <live>_old and is dropped, staging takes the live name, and the indexes are reconciled. Any
// failure returns before Commit, leaving the uncommitted transaction to roll back.
base::Result<void> SqliteStorage::SwapTables(const base::Context& ctx, const std::string& live,
                                             const std::string& staging, const IndexList& indexes) {
  // With equal names, the second WriterLock would wait on the gate the first already holds, and
  // the table would be renamed onto itself.
  if (live == staging) return base::Errorf("swap {}: live and staging table are the same", live);
  // The only place that holds two gates: always in byte order, so two swaps can't deadlock.
  const bool live_first = live < staging;
  base::WriterLock first(gate(live_first ? live : staging));
  base::WriterLock second(gate(live_first ? staging : live));

  // Checked only once both gates are held, so structural changes made through the gates can't
  // alter the answer before the transaction starts.
  base::Result<bool> live_exists = TableExists(ctx, live);
  if (!live_exists.ok()) return live_exists.error();

  base::Result<std::unique_ptr<Transaction>> begun =
      Transaction::Begin(*pool_, ctx, Transaction::Mode::kWrite);
  if (!begun.ok()) return base::Errorf("begin swap tx: {}", begun.error());
  Transaction& tx = **begun;
  const std::string old = oldName(live);
  if (*live_exists) {
    QV_RETURN_IF_ERROR(dropLeftoverOld(tx, old, "drop leftover live_old"));
    QV_RETURN_IF_ERROR(step(tx, renameSql(live, old), "rename live→old"));
    QV_RETURN_IF_ERROR(step(tx, renameSql(staging, live), "rename staging→live"));
    // Unlike ResetTable, the swap drops the old contents inside its own transaction, so it waits
    // for the whole drop before committing.
    QV_RETURN_IF_ERROR(step(tx, "DROP TABLE " + QuoteIdentifier(old) + ";", "drop live_old"));
    base::Result<void> indexed = ensureIndexesMatchWith(ctx, tx.conn(), live, indexes);
    if (!indexed.ok()) return base::Errorf("ensure indexes: {}", indexed.error());
  } else {
    // With no live table, staging is only renamed; there is nothing to set aside or drop.
    QV_RETURN_IF_ERROR(step(tx, renameSql(staging, live), "promote staging→live"));
    base::Result<void> indexed = ensureIndexesMatchWith(ctx, tx.conn(), live, indexes);
    if (!indexed.ok()) return base::Errorf("ensure indexes (first run): {}", indexed.error());
  }
  return tx.Commit();
}

// Swaps the table for an empty one built from zero_row's schema. The current table is renamed to
// <t>_old, recorded as a pending drop and stripped of its namespaced indexes. The new table and
// its indexes are then created and committed, and only after that is the old table dropped, within
// a 2 s bound.
base::Result<void> SqliteStorage::ResetTable(const base::Context& ctx, const Persistable& zero_row,
                                             const IndexList& indexes) {
  const std::string table = zero_row.TableName();
  const std::string old = oldName(table);
  base::WriterLock gate_lock(gate(table));
  log::Stepf("[RESET] {} start", table);
  // Done before any change, so after a failure at any later step neither name counts as verified.
  forgetTables({table, old});

  base::Result<bool> existed = TableExists(ctx, table);
  if (!existed.ok()) return base::Errorf("reset {}: check exists: {}", table, existed.error());
  {
    base::Result<std::unique_ptr<Transaction>> begun =
        Transaction::Begin(*pool_, ctx, Transaction::Mode::kWrite);
    if (!begun.ok()) return base::Errorf("reset {}: begin tx: {}", table, begun.error());
    Transaction& tx = **begun;
    const std::string prefix = "reset " + table;
    if (*existed) {
      QV_RETURN_IF_ERROR(dropLeftoverOld(tx, old, prefix + ": drop leftover old"));
      QV_RETURN_IF_ERROR(step(tx, renameSql(table, old), prefix + ": rename live→old"));
      // Recorded with the rename: if the drop after the commit fails or never runs, the next
      // start knows that this table is ours to drop.
      QV_RETURN_IF_ERROR(
          step(RecordPendingDrop(ctx, tx.conn(), old), prefix + ": record old table"));
      // The renamed table keeps index names from the live table's namespace. Index names are
      // unique across the file, so without this drop the planner would skip each clashing desired
      // index with a warning, and the new table would be left without it.
      base::Result<void> dropped = dropOurIndexNamespace(ctx, tx.conn(), table, old);
      if (!dropped.ok())
        return base::Errorf("reset {}: drop old indexes: {}", table, dropped.error());
    }
    QV_RETURN_IF_ERROR(step(tx, SqliteCreateTableSql(zero_row.Schema(), zero_row.TableName()),
                            prefix + ": create new live"));
    base::Result<void> indexed = ensureIndexesMatchWith(ctx, tx.conn(), table, indexes);
    if (!indexed.ok()) return base::Errorf("reset {}: ensure indexes: {}", table, indexed.error());
    base::Result<void> committed = tx.Commit();
    if (!committed.ok()) return base::Errorf("reset {}: commit: {}", table, committed.error());
  }
  // Remembered only after the commit succeeds, so a rolled-back reset never marks the table
  // verified.
  rememberTable(table);
  log::Stepf("[RESET] {} committed new table & indexes", table);
  // This runs after the commit but while gate_lock is still held, so the table's writers wait up
  // to kDeferredDropTimeout longer. It runs only when a table existed to be set aside.
  if (*existed) deferredDropOld(table, old);
  log::Stepf("[RESET] {} finished", table);
  return {};
}

// The old contents go after the commit, so the reset itself never waits on a large drop; the drop
// is bounded and only logged. A table it leaves behind is dropped by the next start, swap, reset
// or purge.
void SqliteStorage::deferredDropOld(const std::string& table, const std::string& old_table) {
  // A fresh background context rather than the caller's, so the drop has its own 2 s limit and the
  // caller's cancellation doesn't cut it short.
  base::ContextPtr ctx =
      base::Context::WithTimeout(base::Context::Background(), kDeferredDropTimeout);
  // The table and its pending-drop record go in one transaction, so on failure both remain and a
  // later start still finds the table.
  base::Result<void> dropped = dropAndForget(*ctx, old_table);
  if (!dropped.ok()) {
    log::Stepf("[RESET] {} deferred drop_old timed out/failed: {} (left for maintenance)", table,
               dropped.error());
  } else {
    log::Stepf("[RESET] {} dropped old table", table);
  }
}

// A failure to begin is returned unwrapped. Any failure before Commit leaves both the table and
// its record in place.
base::Result<void> SqliteStorage::dropAndForget(const base::Context& ctx,
                                                const std::string& table) {
  base::Result<std::unique_ptr<Transaction>> tx =
      Transaction::Begin(*pool_, ctx, Transaction::Mode::kWrite);
  if (!tx.ok()) return tx.error();
  QV_RETURN_IF_ERROR(DropTableAndRecord(ctx, (*tx)->conn(), table));
  return (*tx)->Commit();
}

base::Result<void> SqliteStorage::dropTableUnderGate(const base::Context& ctx,
                                                     const std::string& table) {
  // Takes the gate of the name being dropped, so the drop waits for gated readers and writers
  // already inside that table.
  base::WriterLock gate_lock(gate(table));
  forgetTables({table});
  return dropAndForget(ctx, table);
}

void SqliteStorage::dropLeftoverOldTables(const base::Context& ctx) {
  // Wrapped in a lambda so the listing connection goes back to the pool before the drops begin
  // their own transactions.
  base::Result<std::vector<std::string>> names = [&]() -> base::Result<std::vector<std::string>> {
    base::Result<PooledConnection> conn = pool_->Acquire(ctx);
    if (!conn.ok()) return conn.error();
    return PendingDrops(ctx, **conn);
  }();
  if (!names.ok()) {
    log::Warnf("[RESET] could not list old tables left by earlier resets: {}", names.error());
    return;
  }
  // Each name takes its own gate. A failure is logged and the loop moves on, so one table that
  // can't be dropped doesn't hold back the others; it stays recorded for the next start.
  for (const std::string& name : *names) {
    base::WriterLock gate_lock(gate(name));
    base::Result<void> dropped = dropAndForget(ctx, name);
    if (dropped.ok()) {
      log::Infof("[RESET] dropped {}, left behind by an earlier reset", name);
    } else {
      log::Warnf("[RESET] could not drop {}, left behind by an earlier reset: {}", name,
                 dropped.error());
    }
  }
}

base::Result<void> SqliteStorage::PurgeFetcherArtifacts(const base::Context& ctx,
                                                        const std::string& live,
                                                        const std::string& source_id) {
  // For example, live "prices" gives "prices_staging" and "prices_old".
  const std::string staging = live + "_staging";
  // Done before any gate, so even a purge that fails leaves none of the three names verified.
  forgetTables({live, staging, oldName(live)});
  std::vector<base::Error> failures;
  {
    // The live table and the state row go in one transaction, or neither goes: a state row that
    // outlived its table would tell the fetcher, once configured again, that the table it no
    // longer has is filled, and nothing would fetch it again until it went stale.
    base::WriterLock gate_lock(gate(live));
    base::Result<std::unique_ptr<Transaction>> begun =
        Transaction::Begin(*pool_, ctx, Transaction::Mode::kWrite);
    if (!begun.ok()) {
      failures.push_back(base::Errorf("purge {}: begin tx: {}", source_id, begun.error()));
    } else {
      Transaction& tx = **begun;
      // Both steps are tried even when the first fails, so every failure is reported; the commit
      // is attempted only when neither failed.
      if (base::Result<void> dropped = DropTableAndRecord(ctx, tx.conn(), live); !dropped.ok())
        failures.push_back(base::Errorf("drop {}: {}", live, dropped.error()));
      if (base::Result<void> deleted = tx.conn().Exec(
              ctx, "DELETE FROM _fetcher_state WHERE source_id = ?;", SqlArgs(source_id));
          !deleted.ok())
        failures.push_back(base::Errorf("delete state {}: {}", source_id, deleted.error()));
      if (failures.empty()) {
        if (base::Result<void> committed = tx.Commit(); !committed.ok())
          failures.push_back(base::Errorf("purge {}: commit: {}", source_id, committed.error()));
      }
    }  // a transaction not committed rolls back here
  }
  // Best effort: leftovers of an interrupted snapshot or reset.
  (void)dropTableUnderGate(ctx, staging);
  (void)dropTableUnderGate(ctx, oldName(live));

  if (failures.empty()) return {};
  std::string joined;
  for (const base::Error& failure : failures) {
    if (!joined.empty()) joined.push_back('\n');
    joined.append(failure.Message());
  }
  // Messages are joined one per line, and the first failure is passed along with the text. For
  // example, two failures give "drop t: ..." then "delete state s: ...".
  return base::Error(std::move(joined), failures.front());
}

// The TRUNCATE checkpoint first moves the WAL's pages into the main file and empties the WAL. The
// whole step runs inside one writer turn, so no write lands between the checkpoint and VACUUM.
base::Result<std::chrono::nanoseconds> SqliteStorage::Vacuum(const base::Context& ctx) {
  log::Infof("[VACUUM] Starting database vacuum operation...");
  const auto started = std::chrono::steady_clock::now();
  {
    // The vacuum rewrites the whole file: the writer waits for it rather than failing.
    base::Result<WriteTurns::Turn> turn = pool_->Writers().Take(ctx);
    if (!turn.ok()) return base::Errorf("vacuum operation failed: {}", turn.error());
    base::Result<PooledConnection> conn = pool_->Acquire(ctx);
    // An Acquire failure is folded into the checkpoint result, so it is logged and returned as a
    // checkpoint failure.
    base::Result<void> checkpoint =
        conn.ok() ? (*conn)->Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE);") : conn.error();
    if (!checkpoint.ok()) {
      log::Errf("[VACUUM] WAL checkpoint failed: {}", checkpoint.error());
      return base::Errorf("WAL checkpoint failed: {}", checkpoint.error());
    }
    log::Infof("[VACUUM] WAL checkpoint completed");
    // Same connection and still inside the writer turn; both are released at the end of the block,
    // before the pool is renewed.
    base::Result<void> vacuumed = (*conn)->Exec(ctx, "VACUUM;");
    if (!vacuumed.ok()) {
      log::Errf("[VACUUM] Failed: {}", vacuumed.error());
      return base::Errorf("vacuum operation failed: {}", vacuumed.error());
    }
  }
  // Renew the idle connections so none keeps a page cache or memory map of the file as it was.
  pool_->SetLimits(kMaxConnections, 0);
  pool_->SetLimits(kMaxConnections, kMaxConnections);
  // Measured from before the writer turn was taken, so the reported time includes waiting for the
  // turn, the checkpoint, VACUUM and the pool renewal.
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - started);
  log::Infof("[VACUUM] Completed successfully in {}", base::FormatDuration(elapsed));
  return elapsed;
}

RowCountEstimate SqliteStorage::ApproximateRowCountStateless(const base::Context& ctx,
                                                             const std::string& table) {
  // A failed acquire returns the default estimate at once, without trying either source.
  base::Result<PooledConnection> conn = pool_->Acquire(ctx);
  if (!conn.ok()) return {};
  Connection::ContextScope scope(**conn, ctx);
  {
    base::Result<Statement> stmt =
        (*conn)->Prepare("SELECT MAX(_rowid_) FROM " + QuoteIdentifier(table) + ";");
    if (stmt.ok()) {
      base::Result<bool> row = stmt->Step();
      if (row.ok() && *row) {
        // MAX over an empty table gives one NULL row, so an empty table reports 0 instead of
        // falling through. A missing table, or one without a rowid, fails to prepare and falls
        // through to sqlite_stat1.
        return {stmt->ColumnIsNull(0) ? 0 : stmt->ColumnInt(0), "rowid_max"};
      }
    }
  }
  // The table's own row (idx NULL) sorts before its index rows. The first whitespace-separated
  // number in stat is the row count. If sqlite_stat1 does not exist, the prepare fails and the
  // default is returned.
  base::Result<Statement> stmt = (*conn)->Prepare(
      "SELECT stat FROM sqlite_stat1\n"
      "WHERE tbl = ? ORDER BY CASE WHEN idx IS NULL THEN 0 ELSE 1 END LIMIT 1;");
  if (!stmt.ok() || !stmt->BindAll(SqlArgs(table)).ok()) return {};
  base::Result<bool> row = stmt->Step();
  if (!row.ok() || !*row) return {};
  std::string_view stat = stmt->ColumnText(0);
  // For example, stat "  1200 3 1" skips the leading spaces and parses "1200". An empty or
  // non-numeric first field, or one that overflows, sets count to 0 and still reports "stat1".
  std::size_t begin = 0;
  while (begin < stat.size() && std::isspace(static_cast<unsigned char>(stat[begin]))) ++begin;
  std::size_t end = begin;
  while (end < stat.size() && !std::isspace(static_cast<unsigned char>(stat[end]))) ++end;
  std::int64_t count = 0;
  const auto [ptr, ec] = std::from_chars(stat.data() + begin, stat.data() + end, count);
  if (ec != std::errc() || ptr != stat.data() + end) count = 0;
  // Only a parsed negative number reaches the default; for example "-5" gives no stat1 estimate.
  if (count >= 0) return {count, "stat1"};
  return {};
}

}  // namespace qv::storage
