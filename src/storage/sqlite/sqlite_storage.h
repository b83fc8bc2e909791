#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/shared_mutex.h"
#include "storage/storage.h"

namespace qv::storage {

class ConnectionPool;
namespace detail {
class StorageInternals;  // storage/sqlite/sqlite_storage_internal.h
}

// The database as one SQLite file: a pool of at most 4 connections, the per-table reader/writer
// gates that keep structural changes of a table apart from its row writes and reads, and
// multi-row upserts of up to 999 bound values, at most two statement shapes per write.
//
// Gates are per table name ("t", "t_staging" and "t_old" each have their own). Shared side: row
// writes and whole-table reads. Exclusive side: first creation of a live table, swaps, resets,
// drops and index changes. Gates prefer the exclusive side: a structural change waits for the
// writes and reads already inside, not for those that arrive after it. Only SwapTables holds two
// gates, taken in byte order of their names. A thread never takes the shared side of a gate it
// already holds. `mu_` is never held while waiting for a gate or the database.
//
// A reset drops the old contents after its commit, bounded to 2 seconds; if that drop fails (or
// the process ends first) the old table is left as "<t>_old", recorded in "_pending_drops", and
// removed when the file is next opened, or by the next reset, swap or purge of the table.
class SqliteStorage final : public Storage {
 public:
  static constexpr int kMaxConnections = 4;

  // Opens the file (creating it if missing) and tunes it: WAL journal, busy timeout 30 s,
  // synchronous NORMAL, 64,000 KiB page cache, in-memory temp store, 256 MiB memory map. Then
  // drops the old tables that resets recorded but could not drop (a failure there only logs, the
  // table stays for the next start). Errors:
  // "failed to set WAL mode: ..." (also for a missing folder or a file that is not a database),
  // "failed to set busy_timeout: ...", ..., "failed to connect to database: ...".
  static base::Result<std::unique_ptr<Storage>> Open(const base::Context& ctx,
                                                     std::string file_name);

  ~SqliteStorage() override;

  // The file name exactly as given to Open.
  const std::string& FileName() const { return file_name_; }

  StorageEngine Engine() const override { return StorageEngine::kSqlite; }
  void Close() override;
  // FileName made absolute against the working directory (FileName itself if that fails).
  std::string GetDatabasePath() const override;
  base::Result<std::int64_t> GetDatabaseSize() const override;
  std::int64_t GetWalSize() const override;
  std::string CreateTableSql(const Persistable& kind) const override;
  // Takes no gate.
  base::Result<bool> TableExists(const base::Context& ctx, const std::string& name) override;
  // On a pooled connection, with `ctx` bound, in its turn among the writers; takes no gate.
  base::Result<void> Exec(const base::Context& ctx, const std::string& sql) override;
  base::Result<std::vector<DataRow>> ExecRows(const base::Context& ctx, const std::string& sql,
                                              std::span<const SqlValue> args) override;

  base::Result<void> WriteDataToTable(const base::Context& ctx, const PersistableList& items,
                                      const std::string& table, const IndexList& indexes) override;
  base::Result<std::vector<DataRow>> ReadData(const base::Context& ctx, const Persistable& row,
                                              const std::string& filter,
                                              std::span<const SqlValue> args = {}) override;
  base::Result<std::map<std::string, FetcherState>> ReadAllFetcherStates(
      const base::Context& ctx) override;

  base::Result<void> PrepareStagingTable(const base::Context& ctx, const Persistable& kind,
                                         const std::string& staging) override;
  base::Result<void> SwapTables(const base::Context& ctx, const std::string& live,
                                const std::string& staging, const IndexList& indexes) override;
  base::Result<void> ResetTable(const base::Context& ctx, const Persistable& zero_row,
                                const IndexList& indexes) override;
  base::Result<void> PurgeFetcherArtifacts(const base::Context& ctx, const std::string& live,
                                           const std::string& source_id) override;
  // Checkpoints the WAL, rebuilds the file and renews the pool's idle connections.
  base::Result<std::chrono::nanoseconds> Vacuum(const base::Context& ctx) override;
  // The largest row ID, else the sqlite_stat1 figure, else -1 ("rowid_max", "stat1", "unknown").
  RowCountEstimate ApproximateRowCountStateless(const base::Context& ctx,
                                                const std::string& table) override;

  base::Result<std::vector<TimeBoundJob>> GenerateTimeBoundJobs(
      const base::Context& ctx, const TimeBoundPersistable& series, const SpecifierSource& source,
      const std::string& filter, std::span<const SqlValue> args = {}) override;
  base::Result<std::optional<std::int64_t>> NewestStoredTime(
      const base::Context& ctx, const TimeBoundPersistable& series) override;
  base::Result<std::int64_t> FirstStoredTime(const base::Context& ctx,
                                             const TimeBoundPersistable& series,
                                             const std::string& specifier) override;
  base::Result<void> DeleteUnlistedSeries(const base::Context& ctx,
                                          const TimeBoundPersistable& series,
                                          const SpecifierSource& source) override;
  base::Result<void> DeleteRowsBefore(const base::Context& ctx, const TimeBoundPersistable& series,
                                      std::int64_t start) override;

  // Under the table's exclusive gate. With nothing to change it takes no gate.
  base::Result<void> EnsureIndexesMatch(const base::Context& ctx, const std::string& table,
                                        const IndexList& indexes,
                                        const std::function<void()>& on_start,
                                        const std::function<void()>& on_end) override;

 private:
  // The rest of this module and its tests reach the internals below through StorageInternals.
  friend class detail::StorageInternals;

  SqliteStorage(std::string file_name, std::unique_ptr<ConnectionPool> pool);

  // The plan EnsureIndexesMatch would apply now, computed on the pool without a gate.
  base::Result<IndexPlan> planIndexChanges(const base::Context& ctx, const std::string& table,
                                           const IndexList& indexes);

  // Whether an index of that name exists on `table` (names compared as SQLite does, without
  // regard to ASCII case); false on any failure.
  bool indexExists(const base::Context& ctx, const std::string& table, const std::string& name);

  // The reader/writer gate of a table name, created on first use; the same object for a name.
  base::SharedMutex& gate(const std::string& table) EXCLUDES(gates_mu_);

  // DELETE FROM `table` WHERE `condition` (? parameters from `args`) in one write transaction.
  base::Result<void> deleteWhere(const base::Context& ctx, const std::string& table,
                                 const std::string& condition, std::span<const SqlValue> args);
  base::Result<void> withTableRead(const std::string& table,
                                   const std::function<base::Result<void>()>& fn);
  base::Result<void> withTableWrite(const std::string& table,
                                    const std::function<base::Result<void>()>& fn);

  // Whether this process has created or verified the live table since start.
  bool IsTableVerified(const std::string& table) const EXCLUDES(mu_);

  base::Result<void> ensureLiveTableReady(const base::Context& ctx, const Persistable& row,
                                          const IndexList& indexes);
  base::Result<void> upsertInTransaction(const base::Context& ctx, const PersistableList& items,
                                         const std::string& table);
  void forgetTables(std::initializer_list<std::string> tables) EXCLUDES(mu_);
  void rememberTable(const std::string& table) EXCLUDES(mu_);
  base::Result<void> dropTableUnderGate(const base::Context& ctx, const std::string& table);
  // Drops a table and its pending-drop record in one transaction.
  base::Result<void> dropAndForget(const base::Context& ctx, const std::string& table);
  // Drops the old tables that earlier resets set aside but could not drop; failures only log.
  void dropLeftoverOldTables(const base::Context& ctx);
  void deferredDropOld(const std::string& table, const std::string& old_table);

  // Constant after construction.
  const std::string file_name_;
  const std::unique_ptr<ConnectionPool> pool_;

  mutable base::Mutex mu_;
  std::unordered_map<std::string, std::string> created_tables_ GUARDED_BY(mu_);  // CreatedTableMap

  base::Mutex gates_mu_;
  std::unordered_map<std::string, std::unique_ptr<base::SharedMutex>> gates_ GUARDED_BY(gates_mu_);
};

}  // namespace qv::storage
