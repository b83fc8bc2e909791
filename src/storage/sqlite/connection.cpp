/*
 * Wraps one sqlite3 handle. Opening applies fixed settings and installs onBusy in place of
 * SQLite's sleeping busy handler, so waiting for a lock stops once a bound context ends.
 * ContextScope binds a context for the length of a call, and the end of that context interrupts
 * the running statement from whichever thread ends it. Exec and HasRow bind the caller's context
 * themselves. Prepare does not, so callers that step statements hold their own scope. Failing
 * result codes become errors through ErrorFrom, which reports the context's error when the failure
 * came from that context ending.
 */
#include "storage/sqlite/connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>

namespace qv::storage {

base::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path,
                                                           int busy_timeout_ms) {
  return open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, busy_timeout_ms);
}

base::Result<std::unique_ptr<Connection>> Connection::OpenReadOnly(const std::string& path,
                                                                   int busy_timeout_ms) {
  return open(path, SQLITE_OPEN_READONLY, busy_timeout_ms);
}

base::Result<std::unique_ptr<Connection>> Connection::open(const std::string& path, int flags,
                                                           int busy_timeout_ms) {
  sqlite3* db = nullptr;
  // Serialized threading mode is added whatever flags the caller passed.
  flags |= SQLITE_OPEN_FULLMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still return a handle whose message is more specific than the text for the
    // bare code. That handle must still be closed.
    base::Error error(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return error;
  }
  // Extended codes are on, so ErrorFrom masks them with 0xff to recover the primary code.
  sqlite3_extended_result_codes(db, 1);
  // Double-quoted string literals are turned off for both DDL and DML.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  std::unique_ptr<Connection> conn(new Connection(db));
  sqlite3_busy_timeout(db, busy_timeout_ms);
  conn->RefreshBusyHandler();
  return conn;
}

void Connection::RefreshBusyHandler() {
  // Installing a handler zeroes SQLite's own timeout, so a zero here means ours is current.
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA busy_timeout;", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int(stmt, 0) > 0) {
    busy_timeout_ms_ = sqlite3_column_int(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_busy_handler(db_, &Connection::onBusy, this);
}

// SQLite's own busy handler sleeps through the whole timeout even when the caller has gone; this
// one keeps its back-off and limit but stops waiting once the bound context has ended.
int Connection::onBusy(void* self, int attempt) {
  static constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int kSteps = static_cast<int>(std::size(kDelaysMs));
  auto* conn = static_cast<Connection*>(self);
  // Returning 0 makes SQLite fail with SQLITE_BUSY at once, and ErrorFrom turns that into the
  // context's error.
  if (conn->ContextError()) return 0;
  int waited = 0;
  // The time already spent is the sum of the delays for earlier attempts, then 100 ms for each
  // attempt past the table. Attempt 3 has waited 1+2+5 = 8 ms; attempt 14 has waited 328 + 2*100 =
  // 528 ms.
  for (int i = 0; i < attempt && i < kSteps; ++i) waited += kDelaysMs[i];
  if (attempt >= kSteps) waited += (attempt - kSteps) * kDelaysMs[kSteps - 1];
  int delay = kDelaysMs[std::min(attempt, kSteps - 1)];
  if (waited >= conn->busy_timeout_ms_) return 0;
  // The last sleep is clipped to the time left. With a 100 ms timeout, attempt 7 has waited 78 ms
  // and sleeps 22 instead of 25; attempt 8 has waited 103 ms and gives up.
  delay = std::min(delay, conn->busy_timeout_ms_ - waited);
  sqlite3_sleep(delay);
  return 1;
}

Connection::~Connection() {
  sqlite3_close_v2(db_);
}

Connection::ContextScope::ContextScope(Connection& conn, const base::Context& ctx)
    : conn_(conn), previous_(conn.bound_ctx_) {
  conn_.bound_ctx_ = &ctx;
  // The background context never ends; registering on it would only cost a lock.
  if (&ctx != base::Context::Background().get()) {
    sqlite3* db = conn.db_;
    // The callback captures only the raw handle and may run on another thread at the moment the
    // context ends.
    registration_ = ctx.OnDone([db] { sqlite3_interrupt(db); });
  }
}

Connection::ContextScope::~ContextScope() {
  // Unregister first: once the registration is gone no interrupt can reach the next user.
  registration_ = base::Context::Registration();
  conn_.bound_ctx_ = previous_;
}

base::Result<void> Connection::Exec(const base::Context& ctx, std::string_view sql) {
  ContextScope scope(*this, ctx);
  // This check comes after binding, so an already-ended context fails before any SQL runs.
  if (auto err = ContextError()) return *err;
  // sqlite3_exec needs nul-terminated text, which a string_view need not be.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  // The message from sqlite3_exec is freed unused; the error text comes from ErrorFrom.
  sqlite3_free(message);
  if (rc != SQLITE_OK) return ErrorFrom(rc);
  return {};
}

base::Result<void> Connection::Exec(const base::Context& ctx, std::string_view sql,
                                    std::span<const SqlValue> args) {
  ContextScope scope(*this, ctx);
  base::Result<Statement> stmt = Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  QV_RETURN_IF_ERROR(stmt->BindAll(args));
  return stmt->Run();
}

base::Result<bool> Connection::HasRow(const base::Context& ctx, std::string_view sql,
                                      std::span<const SqlValue> args) {
  ContextScope scope(*this, ctx);
  base::Result<Statement> stmt = Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  QV_RETURN_IF_ERROR(stmt->BindAll(args));
  // Only the first step is taken: true means at least one row came back.
  return stmt->Step();
}

base::Result<Statement> Connection::Prepare(std::string_view sql) {
  if (prepare_observer_ && *prepare_observer_) (*prepare_observer_)(sql);
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the view need not be terminated. Only the first statement is compiled
  // and any tail is ignored.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return ErrorFrom(rc);
  }
  // Text with only whitespace or comments compiles with SQLITE_OK but yields no statement.
  if (stmt == nullptr) return base::Error("empty statement");
  return Statement(this, stmt);
}

bool Connection::InTransaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

std::optional<base::Error> Connection::ContextError() const {
  if (bound_ctx_ == nullptr || !bound_ctx_->Done()) return std::nullopt;
  return bound_ctx_->Err();
}

base::Error Connection::ErrorFrom(int rc) const {
  // SQLITE_BUSY counts here too, because onBusy gives up with it when the context ends.
  if ((rc & 0xff) == SQLITE_INTERRUPT || (rc & 0xff) == SQLITE_BUSY) {
    if (auto err = ContextError()) return base::Errorf("interrupted: {}", *err);
  }
  return base::Error(sqlite3_errmsg(db_));
}

}  // namespace qv::storage
