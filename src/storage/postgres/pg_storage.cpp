/*
 * Opens a PostgreSQL-backed store and runs all of its statements. Open connects one dedicated
 * connection, takes a session advisory lock on it keyed by kServiceLockKey and a hash of the
 * current schema, and only then builds the connection pool. onConnection and inTransaction lease a
 * pooled connection, arm a cancel tied to the context and run the caller's work. Close releases
 * the lock on that dedicated connection and sets closed_, after which new pooled work fails; that
 * connection also serves the cached size query, and mu_ guards closed_ together with the set of
 * verified table names.
 */
#include "storage/postgres/pg_storage.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <utility>

#include "base/text.h"
#include "log/logger.h"
#include "storage/postgres/pg_ddl.h"
#include "storage/postgres/pg_sql_text.h"
#include "storage/postgres/pg_statement_cancel.h"
#include "storage/postgres/pg_values.h"
#include "storage/sql_text.h"

namespace qv::storage {
namespace {

// GetDatabaseSize returns its cached bytes while the last successful query is younger than this; a
// failed query leaves the cache time alone, so the next call asks again.
constexpr auto kSizeRefresh = std::chrono::seconds(2);
// A service that has just ended, killed or stopped for a restart, may still hold the service lock
// for a moment: the server ends its session, and releases the lock, only once it has noticed the
// closed connection. Its successor waits that long for the lock before it takes the holder for a
// running service.
constexpr auto kServiceLockGrace = std::chrono::seconds(3);

// The second half of the service's advisory locks: the schema the connection works in.
constexpr const char* kSchemaLockHalf = "hashtext(coalesce(current_schema(), ''))";

// libpq's accessors can return null, shown as "?", e.g. "PostgreSQL database ? on host:5432".
std::string describeLocation(const PgConnection& conn) {
  const char* host = PQhost(conn.handle());
  const char* port = PQport(conn.handle());
  const char* db = PQdb(conn.handle());
  return fmt::format("PostgreSQL database {} on {}:{}", db != nullptr ? db : "?",
                     host != nullptr ? host : "?", port != nullptr ? port : "?");
}

// Shared by onConnection (after Close) and GetDatabaseSize (once the lock connection is gone).
base::Error closedError() {
  return base::Error("database is closed");
}

// Takes the service lock on `conn`, waiting up to kServiceLockGrace for its holder to go, or
// until `ctx` ends. Whether the lock was taken.
base::Result<bool> takeServiceLock(const base::Context& ctx, PgConnection& conn) {
  // The inner block ends the cancel watch, joining any cancel thread, before RESET and the last
  // try run, so a late cancel request is aimed only at the lock wait.
  bool waited = false;
  {
    PgCancelOnDone cancel(ctx, conn);
    // lock_timeout takes milliseconds: 3 s becomes "SET lock_timeout = 3000". Any failure of the
    // pair, whether timeout, cancel or another error, leaves waited false.
    waited =
        conn
            .Exec(fmt::format(
                "SET lock_timeout = {}; SELECT pg_advisory_lock({}, {})",
                std::chrono::duration_cast<std::chrono::milliseconds>(kServiceLockGrace).count(),
                PgStorage::kServiceLockKey, kSchemaLockHalf))
            .ok();
  }
  // Checked before anything else, so a wait cut short by the context reports the context's error,
  // not a failed lock.
  if (ctx.Done()) return *ctx.Err();
  // Without this, the timeout would stay set on the lock connection, which later runs the size
  // query and the unlock.
  QV_RETURN_IF_ERROR(Ran(conn.Exec("RESET lock_timeout")));
  if (waited) return true;
  // The wait ended without the lock, at its time limit or otherwise: one last try tells a held
  // lock from a failure.
  base::Result<PgResult> taken = conn.Exec(fmt::format(
      "SELECT pg_try_advisory_lock({}, {})", PgStorage::kServiceLockKey, kSchemaLockHalf));
  if (!taken.ok()) return taken.error();
  // In text format the boolean comes back as "t" or "f"; "f" means another session still holds the
  // lock, and Open refuses to start.
  return taken->Text(0, 0) == "t";
}

}  // namespace

// lock_conn_ owns the connection that holds the session lock until Close releases it.
PgStorage::PgStorage(std::string location, PgConnection service_lock,
                     std::unique_ptr<PgConnectionPool> pool)
    : location_(std::move(location)), pool_(std::move(pool)), lock_conn_(std::move(service_lock)) {}

PgStorage::~PgStorage() {
  // Close can run twice: the second call finds lock_conn_ already empty and only sets closed_
  // again.
  Close();
}

base::Result<std::unique_ptr<Storage>> PgStorage::Open(const base::Context& ctx,
                                                       const std::string& conninfo) {
  // Avoids opening a connection at all for a context that has already ended.
  if (ctx.Done()) return *ctx.Err();
  base::Result<PgConnection> lock_conn = PgConnection::Open(conninfo);
  if (!lock_conn.ok()) return lock_conn.error();
  // Computed before the lock attempt so that both failure messages can name the database.
  const std::string location = describeLocation(*lock_conn);
  // One service per schema: services in other schemas of the database keep other tables.
  base::Result<bool> locked = takeServiceLock(ctx, *lock_conn);
  if (!locked.ok())
    return base::Errorf("take the service lock of {}: {}", location, locked.error());
  if (!*locked) {
    return base::Errorf(
        "another Quorvane service already keeps {}: stop it first, or give this one another "
        "database or schema",
        location);
  }
  // The pool is built only once the lock is held, so a refused service never opens pooled
  // connections.
  auto pool = std::make_unique<PgConnectionPool>(conninfo, kMaxConnections);
  log::Infof("Using {}", location);
  return std::unique_ptr<Storage>(
      new PgStorage(location, std::move(lock_conn).value(), std::move(pool)));
}

void PgStorage::Close() {
  std::optional<PgConnection> lock_conn;
  {
    base::MutexLock lock(lock_conn_mu_);
    // Swapped out under the mutex so the unlock's round trip runs without holding it, and
    // GetDatabaseSize then sees no connection and reports closed.
    lock_conn.swap(lock_conn_);
  }
  if (lock_conn) {
    // Released here rather than by closing the connection: the server lets go of a closed
    // session's locks only once its backend has exited, after PQfinish has returned, so a
    // service opened right after this one could still find the database taken.
    base::Result<PgResult> unlocked = lock_conn->Exec(
        fmt::format("SELECT pg_advisory_unlock({}, {})", kServiceLockKey, kSchemaLockHalf));
    if (!unlocked.ok())
      log::Warnf("release the service lock of {}: {}", location_, unlocked.error());
  }
  base::MutexLock lock(mu_);
  // Set after the release; work already running on a leased connection is not stopped, only new
  // onConnection calls fail.
  closed_ = true;
}

// The lease is declared before the cancel guard, so on return the guard is destroyed first: it
// stops the watch and discards the lease if a cancel was sent, and only then does the lease itself
// go.
base::Result<void> PgStorage::onConnection(
    const base::Context& ctx, const std::function<base::Result<void>(PgConnection&)>& work) {
  {
    base::MutexLock lock(mu_);
    if (closed_) return closedError();
  }
  base::Result<PgLease> lease = pool_->Acquire(ctx);
  if (!lease.ok()) return lease.error();
  PgStatementCancel cancel(ctx, *lease);
  // A context that ended before the cancel was armed would only have cancelled an idle
  // connection, which the server ignores.
  if (ctx.Done()) return *ctx.Err();
  base::Result<void> done = work(**lease);
  // Only a failed work is relabelled: the message becomes "<work error> (<context error>)", with
  // the context's error as cause. Work that succeeded returns success even if the context ended
  // meanwhile.
  if (!done.ok() && ctx.Done()) {
    // The context's error is the cause, so that callers see a cancellation, not a failure.
    return base::Error(fmt::format("{} ({})", done.error(), *ctx.Err()), *ctx.Err());
  }
  return done;
}

base::Result<void> PgStorage::inTransaction(
    const base::Context& ctx, const std::function<base::Result<void>(PgConnection&)>& work) {
  // BEGIN failing returns at once without ROLLBACK. A failed COMMIT replaces done with its error,
  // then ROLLBACK runs and its own result is ignored.
  return onConnection(ctx, [&](PgConnection& conn) -> base::Result<void> {
    QV_RETURN_IF_ERROR(Ran(conn.Exec("BEGIN")));
    base::Result<void> done = work(conn);
    if (done.ok()) {
      base::Result<PgResult> committed = conn.Exec("COMMIT");
      if (committed.ok()) return {};
      done = committed.error();
    }
    (void)conn.Exec("ROLLBACK");
    return done;
  });
}

std::string PgStorage::CreateTableSql(const Persistable& kind) const {
  return PgCreateTableSql(kind.Schema(), kind.TableName());
}

// The lock is transaction-scoped, so it only serialises creations when taken inside inTransaction:
// outside a transaction block PostgreSQL would release it when the statement ends.
base::Result<void> PgStorage::lockTableCreation(PgConnection& conn) {
  base::Result<PgResult> locked = conn.Exec(
      fmt::format("SELECT pg_advisory_xact_lock({}, {})", kTableCreationLockKey, kSchemaLockHalf));
  if (!locked.ok()) return base::Errorf("wait for other table creations: {}", locked.error());
  return {};
}

base::Result<std::int64_t> PgStorage::GetDatabaseSize() const {
  // Callers serialise on this mutex and share one cache; a default time_point marks a size never
  // asked. The query takes no context and cannot be cancelled.
  base::MutexLock lock(lock_conn_mu_);
  if (!lock_conn_) return closedError();
  const auto now = std::chrono::steady_clock::now();
  if (size_asked_ != std::chrono::steady_clock::time_point() && now - size_asked_ < kSizeRefresh)
    return size_bytes_;
  // Sums ordinary ('r') and partitioned ('p') tables of the current schema; coalesce turns an
  // empty schema into 0.
  base::Result<PgResult> size = lock_conn_->Exec(
      "SELECT coalesce(sum(pg_total_relation_size(c.oid)), 0)::bigint FROM pg_class c "
      "JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'p')");
  if (!size.ok()) return base::Errorf("failed to get database size: {}", size.error());
  base::Result<std::int64_t> bytes = size->Int64(0, 0);
  if (!bytes.ok()) return bytes.error();
  size_asked_ = now;
  size_bytes_ = *bytes;
  return size_bytes_;
}

base::Result<bool> PgStorage::TableExists(const base::Context& ctx, const std::string& name) {
  bool exists = false;
  // The name is bound as $1 and compared exactly with pg_tables.tablename, so case must match the
  // stored name.
  const std::optional<std::string> params[] = {name};
  base::Result<void> asked = onConnection(ctx, [&](PgConnection& conn) -> base::Result<void> {
    base::Result<PgResult> found = conn.ExecParams(
        "SELECT 1 FROM pg_catalog.pg_tables WHERE schemaname = current_schema() AND "
        "tablename = $1",
        params);
    if (!found.ok()) return found.error();
    exists = found->Rows() > 0;
    return {};
  });
  if (!asked.ok()) return base::Errorf("could not query for table existence: {}", asked.error());
  return exists;
}

base::Result<void> PgStorage::Exec(const base::Context& ctx, const std::string& sql) {
  return onConnection(ctx, [&](PgConnection& conn) { return Ran(conn.Exec(sql)); });
}

base::Result<std::vector<DataRow>> PgStorage::ExecRows(const base::Context& ctx,
                                                       const std::string& sql,
                                                       std::span<const SqlValue> args) {
  std::vector<DataRow> rows;
  // Rewrites "?" placeholders, e.g. "a = ? AND b = ?" becomes "a = $1 AND b = $2"; args are sent
  // as text parameters in the same order.
  const NumberedPlaceholders numbered = NumberPlaceholders(sql);
  const std::vector<std::optional<std::string>> params = PgParamTexts(args);
  QV_RETURN_IF_ERROR(onConnection(ctx, [&](PgConnection& conn) -> base::Result<void> {
    base::Result<PgResult> result = conn.ExecParams(numbered.sql, params);
    if (!result.ok()) return result.error();
    rows = PgDataRows(*result);
    return {};
  }));
  return rows;
}

base::Result<std::vector<DataRow>> PgStorage::ReadData(const base::Context& ctx,
                                                       const Persistable& row,
                                                       const std::string& filter,
                                                       std::span<const SqlValue> args) {
  const std::string table = row.TableName();
  std::string query =
      "SELECT " + QuoteJoin(row.ColumnNames(), ",") + " FROM " + QuoteIdentifier(table);
  // The filter is appended as written; its "?" placeholders are numbered by ExecRows and bound to
  // args.
  if (!filter.empty()) query += " WHERE " + filter;
  base::Result<std::vector<DataRow>> rows = ExecRows(ctx, query, args);
  if (!rows.ok()) return base::Errorf("read {}: {}", table, rows.error());
  return rows;
}

base::Result<std::map<std::string, FetcherState>> PgStorage::ReadAllFetcherStates(
    const base::Context& ctx) {
  // A default FetcherState supplies the table name and columns: the table is created if needed,
  // then read without a filter.
  const FetcherState zero;
  base::Result<void> ready = ensureLiveTableReady(ctx, zero, {});
  if (!ready.ok())
    return base::Errorf("could not ensure fetcher state table exists: {}", ready.error());
  base::Result<std::vector<DataRow>> rows = ReadData(ctx, zero, "");
  if (!rows.ok()) return base::Errorf("failed to read fetcher states: {}", rows.error());
  std::map<std::string, FetcherState> states;
  for (const DataRow& row : *rows) {
    FetcherState state = FetcherState::FromRow(row);
    // Keyed by SourceID: when two rows share one, the later row read wins.
    states[state.SourceID] = std::move(state);
  }
  return states;
}

base::Result<std::chrono::nanoseconds> PgStorage::Vacuum(const base::Context& ctx) {
  log::Infof("[VACUUM] Starting database vacuum operation...");
  const auto start = std::chrono::steady_clock::now();
  // Sent through onConnection, not inTransaction, because PostgreSQL refuses VACUUM inside a
  // transaction block. The elapsed time includes waiting for a pooled connection.
  base::Result<void> vacuumed = Exec(ctx, "VACUUM (ANALYZE)");
  if (!vacuumed.ok()) {
    log::Errf("[VACUUM] Failed: {}", vacuumed.error());
    return base::Errorf("vacuum operation failed: {}", vacuumed.error());
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  log::Infof("[VACUUM] Completed successfully in {}", base::FormatDuration(elapsed));
  return elapsed;
}

RowCountEstimate PgStorage::ApproximateRowCountStateless(const base::Context& ctx,
                                                         const std::string& table) {
  RowCountEstimate estimate;
  // The quoted identifier is what to_regclass expects, so mixed-case names resolve. Any failure
  // leaves the default estimate, since the result of onConnection is dropped.
  const std::optional<std::string> params[] = {QuoteIdentifier(table)};
  (void)onConnection(ctx, [&](PgConnection& conn) -> base::Result<void> {
    base::Result<PgResult> found = conn.ExecParams(
        // A partitioned table counts nothing itself: its partitions hold the rows.
        "WITH parts AS (SELECT to_regclass($1) AS oid UNION ALL "
        "SELECT inhrelid FROM pg_inherits WHERE inhparent = to_regclass($1)) "
        "SELECT sum(s.n_live_tup)::bigint, sum(greatest(c.reltuples, 0))::bigint "
        "FROM parts p JOIN pg_class c ON c.oid = p.oid "
        "LEFT JOIN pg_stat_user_tables s ON s.relid = p.oid",
        params);
    if (!found.ok() || found->Rows() == 0) return {};
    if (!found->IsNull(0, 0)) {
      base::Result<std::int64_t> live = found->Int64(0, 0);
      // n_live_tup is preferred only when positive. For example, two partitions with 100 and 50
      // live rows give {150, "n_live_tup"}; otherwise the planner's reltuples is used, clamped at
      // 0 by greatest because it is -1 for a table never analysed.
      if (live.ok() && *live > 0) {
        estimate = {*live, "n_live_tup"};
        return {};
      }
    }
    base::Result<std::int64_t> tuples = found->Int64(0, 1);
    if (tuples.ok() && *tuples >= 0) estimate = {*tuples, "reltuples"};
    return {};
  });
  return estimate;
}

// verified_tables_ holds table names checked in this process; these three methods are its only
// accessors here, each under mu_.
bool PgStorage::isTableVerified(const std::string& table) const {
  base::MutexLock lock(mu_);
  return verified_tables_.contains(table);
}

void PgStorage::rememberTable(const std::string& table) {
  base::MutexLock lock(mu_);
  verified_tables_.insert(table);
}

void PgStorage::forgetTable(const std::string& table) {
  base::MutexLock lock(mu_);
  verified_tables_.erase(table);
}

}  // namespace qv::storage
