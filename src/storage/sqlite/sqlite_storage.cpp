#include "storage/sqlite/sqlite_storage.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "log/logger.h"
#include "storage/sqlite/connection_pool.h"
#include "storage/sqlite/sqlite_ddl.h"

namespace qv::storage {
namespace {

// Milliseconds passed to the ConnectionPool constructor; separate from the 30000 ms busy_timeout
// that the setup steps set on each connection.
constexpr int kOpenBusyTimeoutMs = 5000;

// A setup statement and the message that Open puts before the cause when that statement fails.
struct SetupStep {
  const char* statement;
  const char* failure;
};

// Order matters: the journal mode is a property of the file and is set first; the other five
// are settings of the connection that runs them.
constexpr SetupStep kSetupSteps[] = {
    {"PRAGMA journal_mode = WAL;", "failed to set WAL mode"},
    {"PRAGMA busy_timeout = 30000;", "failed to set busy_timeout"},
    {"PRAGMA synchronous = NORMAL;", "failed to set synchronous"},
    {"PRAGMA cache_size = -64000;", "failed to set cache_size"},
    {"PRAGMA temp_store = MEMORY;", "failed to set temp_store"},
    {"PRAGMA mmap_size = 268435456;", "failed to set mmap_size"},
};

}  // namespace

SqliteStorage::SqliteStorage(std::string file_name, std::unique_ptr<ConnectionPool> pool)
    : file_name_(std::move(file_name)), pool_(std::move(pool)) {}

SqliteStorage::~SqliteStorage() {
  Close();
}

base::Result<std::unique_ptr<Storage>> SqliteStorage::Open(const base::Context& ctx,
                                                           std::string file_name) {
  auto pool = std::make_unique<ConnectionPool>(file_name, kOpenBusyTimeoutMs);
  // Both limits start at kMaxConnections (4); Vacuum lowers the second to 0 and back to renew idle
  // connections.
  pool->SetLimits(kMaxConnections, kMaxConnections);
  {
    base::Result<PooledConnection> conn = pool->Acquire(ctx);
    if (!conn.ok()) {
      pool->Close();
      // An Acquire failure is reported under the first step's message, so a missing folder or a
      // non-database file reads as "failed to set WAL mode: ...".
      return base::Errorf("{}: {}", kSetupSteps[0].failure, conn.error());
    }
    for (const SetupStep& step : kSetupSteps) {
      base::Result<void> result = (*conn)->Exec(ctx, step.statement);
      if (!result.ok()) {
        // Replacing the result with an empty PooledConnection hands the connection back before
        // pool->Close runs.
        conn = base::Result<PooledConnection>(PooledConnection());
        pool->Close();
        return base::Errorf("{}: {}", step.failure, result.error());
      }
    }
    (*conn)->RefreshBusyHandler();
  }
  // Connections opened later get the same per-connection settings, so that every connection
  // (the writer's above all) waits, syncs and caches alike.
  std::vector<std::string> per_connection;
  // Starts at index 1 because journal_mode is a property of the file and is already set; only the
  // five connection settings are replayed.
  for (std::size_t i = 1; i < std::size(kSetupSteps); ++i)
    per_connection.emplace_back(kSetupSteps[i].statement);
  pool->SetConnectionSetup(std::move(per_connection));

  // A failed Acquire is folded into `pinged`, so both kinds of failure share one release-and-close
  // path and one message.
  base::Result<PooledConnection> ping = pool->Acquire(ctx);
  base::Result<void> pinged =
      ping.ok() ? (*ping)->Exec(ctx, "SELECT 1;") : base::Result<void>(ping.error());
  if (!pinged.ok()) {
    ping = base::Result<PooledConnection>(PooledConnection());
    pool->Close();
    return base::Errorf("failed to connect to database: {}", pinged.error());
  }
  ping = base::Result<PooledConnection>(PooledConnection());
  std::unique_ptr<SqliteStorage> storage(new SqliteStorage(std::move(file_name), std::move(pool)));
  // Nothing else uses the file yet, so a large leftover costs start-up time, never a wait of a job.
  storage->dropLeftoverOldTables(ctx);
  return std::unique_ptr<Storage>(std::move(storage));
}

void SqliteStorage::Close() {
  pool_->Close();
}

std::string SqliteStorage::GetDatabasePath() const {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(file_name_, ec);
  if (ec) return file_name_;
  return absolute.string();
}

std::int64_t SqliteStorage::GetWalSize() const {
  std::error_code ec;
  // Any stat error, including a WAL file that does not exist, yields 0 rather than an error.
  const std::uintmax_t size = std::filesystem::file_size(file_name_ + "-wal", ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

std::string SqliteStorage::CreateTableSql(const Persistable& kind) const {
  return SqliteCreateTableSql(kind);
}

// Unlike GetDatabasePath, a path or stat failure here is returned as an error carrying the
// std::error_code value.
base::Result<std::int64_t> SqliteStorage::GetDatabaseSize() const {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(file_name_, ec);
  if (ec) {
    return base::Errorf("failed to get absolute path: {}",
                        base::Error::FromErrno(ec.message(), ec.value()));
  }
  const std::uintmax_t size = std::filesystem::file_size(absolute, ec);
  if (ec) {
    return base::Errorf(
        "failed to stat database file: {}",
        base::Error::FromErrno(absolute.string() + ": " + ec.message(), ec.value()));
  }
  return static_cast<std::int64_t>(size);
}

base::Result<bool> SqliteStorage::TableExists(const base::Context& ctx, const std::string& name) {
  base::Result<PooledConnection> conn = pool_->Acquire(ctx);
  if (!conn.ok()) return base::Errorf("could not query for table existence: {}", conn.error());
  // type='table' limits the match to tables, so an index or view with that name gives false.
  base::Result<bool> row = (*conn)->HasRow(
      ctx, "SELECT name FROM sqlite_master WHERE type='table' AND name=?;", SqlArgs(name));
  if (!row.ok()) return base::Errorf("could not query for table existence: {}", row.error());
  return *row;
}

base::Result<void> SqliteStorage::Exec(const base::Context& ctx, const std::string& sql) {
  // The turn is taken before the connection and kept until return, so a raw Exec waits behind
  // other writers instead of running beside them.
  base::Result<WriteTurns::Turn> turn = pool_->Writers().Take(ctx);
  if (!turn.ok()) return turn.error();
  base::Result<PooledConnection> conn = pool_->Acquire(ctx);
  if (!conn.ok()) return conn.error();
  return (*conn)->Exec(ctx, sql);
}

// gates_mu_ is held only to find or create the slot. The SharedMutex lives in a unique_ptr, so its
// address stays fixed when the map rehashes, and the reference stays usable after the lock is
// released.
base::SharedMutex& SqliteStorage::gate(const std::string& table) {
  base::MutexLock lock(gates_mu_);
  std::unique_ptr<base::SharedMutex>& slot = gates_[table];
  if (slot == nullptr) slot = std::make_unique<base::SharedMutex>();
  return *slot;
}

base::Result<void> SqliteStorage::withTableRead(const std::string& table,
                                                const std::function<base::Result<void>()>& fn) {
  base::ReaderLock lock(gate(table));
  return fn();
}

base::Result<void> SqliteStorage::withTableWrite(const std::string& table,
                                                 const std::function<base::Result<void>()>& fn) {
  base::WriterLock lock(gate(table));
  return fn();
}

bool SqliteStorage::IsTableVerified(const std::string& table) const {
  base::MutexLock lock(mu_);
  return created_tables_.contains(table);
}

void SqliteStorage::rememberTable(const std::string& table) {
  base::MutexLock lock(mu_);
  // IsTableVerified only checks for the key; the value is a fixed marker.
  created_tables_[table] = "created";
}

void SqliteStorage::forgetTables(std::initializer_list<std::string> tables) {
  base::MutexLock lock(mu_);
  for (const std::string& table : tables) created_tables_.erase(table);
}

}  // namespace qv::storage
