#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "storage/sqlite/statement.h"
#include "storage/sqlite/value.h"

struct sqlite3;

namespace qv::storage {

// One open SQLite connection (serialized threading mode).
//
// Thread safety: a connection is used by one thread at a time (the pool hands it out
// exclusively). The only operation another thread may perform is the interrupt that a bound
// context triggers when it ends.
class Connection {
 public:
  // Opens `path` read-write, creating it if missing, with the given busy timeout. Double-quoted
  // string literals are switched off so that a quoted identifier never silently becomes text.
  static base::Result<std::unique_ptr<Connection>> Open(const std::string& path,
                                                        int busy_timeout_ms);
  // Opens an existing database read-only: never creates a file, and no statement on it can write
  // or take the write lock, so it never holds up the writer.
  static base::Result<std::unique_ptr<Connection>> OpenReadOnly(const std::string& path,
                                                                int busy_timeout_ms);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Binds the connection to a cancellation context while the returned scope lives: when the
  // context ends, the running statement is interrupted and later steps fail with the context's
  // error. Scopes do not nest; the innermost wins until it ends.
  class [[nodiscard]] ContextScope {
   public:
    ContextScope(Connection& conn, const base::Context& ctx);
    ~ContextScope();
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

   private:
    Connection& conn_;
    const base::Context* previous_;
    base::Context::Registration registration_;
  };

  // Runs a statement without arguments (or several separated by semicolons), with `ctx` bound.
  base::Result<void> Exec(const base::Context& ctx, std::string_view sql);
  // Prepares, binds and runs one statement to completion, with `ctx` bound.
  base::Result<void> Exec(const base::Context& ctx, std::string_view sql,
                          std::span<const SqlValue> args);

  // Runs a query with `ctx` bound and reports whether it yielded at least one row.
  base::Result<bool> HasRow(const base::Context& ctx, std::string_view sql,
                            std::span<const SqlValue> args);

  // Prepares one statement on this connection.
  base::Result<Statement> Prepare(std::string_view sql);

  // Whether a transaction is open on this connection.
  bool InTransaction() const;

  // An error from a result code: the connection's message, or the bound context's error when the
  // statement was interrupted because that context ended.
  base::Error ErrorFrom(int rc) const;
  // The bound context's error if it has ended.
  std::optional<base::Error> ContextError() const;

  // Called with the text of every statement this connection prepares (diagnostics and tests).
  void SetPrepareObserver(std::shared_ptr<const std::function<void(std::string_view)>> observer) {
    prepare_observer_ = std::move(observer);
  }

  // Re-reads the connection's busy timeout (after a "PRAGMA busy_timeout") and installs the
  // busy handler that waits up to that long but gives up as soon as the bound context ends.
  void RefreshBusyHandler();

  // The busy timeout the busy handler works with (PRAGMA busy_timeout reads 0 once a custom
  // handler is installed).
  int BusyTimeoutMs() const { return busy_timeout_ms_; }

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  static base::Result<std::unique_ptr<Connection>> open(const std::string& path, int flags,
                                                        int busy_timeout_ms);
  static int onBusy(void* self, int attempt);

  sqlite3* const db_;
  int busy_timeout_ms_ = 0;
  const base::Context* bound_ctx_ = nullptr;
  std::shared_ptr<const std::function<void(std::string_view)>> prepare_observer_;
};

}  // namespace qv::storage
