#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/shared_mutex.h"
#include "storage/fetcher_state.h"
#include "storage/indexes.h"
#include "storage/persistable.h"
#include "storage/sqlite/value.h"

namespace qv::storage {

class ConnectionPool;
namespace detail {
class StorageInternals;  // storage/storage_internal.h
}

// One row of a whole-table read: column name -> value as stored.
using DataRow = std::map<std::string, StoredValue>;

// A row-count estimate and where it came from: "rowid_max", "stat1" or "unknown" (count -1).
struct RowCountEstimate {
  std::int64_t count = -1;
  std::string source = "unknown";
};

// The process's database: a pool of at most 4 connections to one SQLite file, the per-table
// reader/writer gates that keep structural changes of a table apart from its row writes and
// reads, and the running mean of write durations.
//
// Gates are per table name ("t", "t_staging" and "t_old" each have their own). Shared side: row
// writes and whole-table reads. Exclusive side: first creation of a live table, swaps, resets,
// drops and index changes. Gates prefer the exclusive side: a structural change waits for the
// writes and reads already inside, not for those that arrive after it. Only SwapTables holds two
// gates, taken in byte order of their names. A thread never takes the shared side of a gate it
// already holds.
// `mu_` is never held while waiting for a gate or the database.
//
// Thread safety: every public operation may be called from any thread. The object must outlive
// every caller; Close() ends its use.
class Storage {
 public:
  static constexpr int kMaxConnections = 4;

  // Opens the file (creating it if missing) and tunes it: WAL journal, busy timeout 30 s,
  // synchronous NORMAL, 64,000 KiB page cache, in-memory temp store, 256 MiB memory map. Then
  // drops the old tables that resets recorded but could not drop (a failure there only logs, the
  // table stays for the next start). Errors:
  // "failed to set WAL mode: ..." (also for a missing folder or a file that is not a database),
  // "failed to set busy_timeout: ...", ..., "failed to connect to database: ...".
  static base::Result<std::unique_ptr<Storage>> SetupDatabase(const base::Context& ctx,
                                                              std::string file_name);

  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Closes the pool. Operations after Close fail with "database is closed".
  void Close();

  // The file name exactly as given to SetupDatabase.
  const std::string& FileName() const { return file_name_; }
  // FileName made absolute against the working directory (FileName itself if that fails).
  std::string GetDatabasePath() const;
  // Size in bytes of the main database file (not its -wal / -shm files).
  base::Result<std::int64_t> GetDatabaseSize() const;
  // Size in bytes of the write-ahead log beside it, where recent writes sit until a checkpoint
  // moves them into the main file; 0 when there is none.
  std::int64_t GetWalSize() const;

  // Whether a table (not a view or index) of that name exists. Takes no gate.
  base::Result<bool> TableExists(const base::Context& ctx, const std::string& name);

  // Runs a statement without arguments (or several separated by semicolons) on a pooled
  // connection, with `ctx` bound, in its turn among the writers. Takes no gate and bypasses the
  // writer's queue: for statements on tables no one else writes at the time, such as a job's own
  // staging table.
  base::Result<void> Exec(const base::Context& ctx, const std::string& sql);

  // The mean of every write duration recorded since start (StorageManager records each batch),
  // in nanoseconds; 0 before the first.
  double AverageWriteTime() const EXCLUDES(mu_);

  // ---- Row writes and reads -------------------------------------------------------------------

  // Upserts `items` (all of the first item's kind) into `table` in one transaction: all rows or
  // none. A live table (the kind's TableName) is created with `indexes` on its first write in
  // this process; a staging table must exist already. Multi-row statements of up to 999 bound
  // values, at most two statement shapes per call. Errors: "staging table \"x\" does not exist",
  // "persistable <t> has no columns", "create table ...", "ensure indexes ...",
  // "batch insert into <t> failed: ...", or the database's begin / prepare / commit error.
  base::Result<void> WriteDataToTable(const base::Context& ctx, const PersistableList& items,
                                      const std::string& table, const IndexList& indexes);

  // Reads the whole table of `row`'s kind (its ColumnNames), optionally filtered by `filter` (a
  // condition with ? parameters bound from `args`), in the order the database returns the rows.
  base::Result<std::vector<DataRow>> ReadData(const base::Context& ctx, const Persistable& row,
                                              const std::string& filter,
                                              std::span<const SqlValue> args = {});

  // Every fetcher's state by source ID; creates "_fetcher_state" if it is missing.
  base::Result<std::map<std::string, FetcherState>> ReadAllFetcherStates(const base::Context& ctx);

  // ---- Whole-table operations -----------------------------------------------------------------

  // Replaces `live` by `staging` atomically (the staging table takes the live name and the
  // configured indexes; the former live table is dropped). On failure both are unchanged.
  base::Result<void> SwapTables(const base::Context& ctx, const std::string& live,
                                const std::string& staging, const IndexList& indexes);

  // Replaces the table of `zero_row`'s kind by an empty one with the configured indexes. The old
  // contents are dropped after the commit, bounded to 2 seconds; if that drop fails (or the
  // process ends first) the old table is left as "<t>_old", recorded in "_pending_drops", and
  // removed when the database is next opened, or by the next reset, swap or purge of the table.
  base::Result<void> ResetTable(const base::Context& ctx, const Persistable& zero_row,
                                const IndexList& indexes);

  // Drops a fetcher's live, staging and old tables and deletes its state row. The live table and
  // the state row go in one transaction: when either step fails, both stay. Errors of the live
  // drop and of the state delete are joined, one per line; the other drops are best effort.
  base::Result<void> PurgeFetcherArtifacts(const base::Context& ctx, const std::string& live,
                                           const std::string& source_id);

  // Checkpoints the WAL, rebuilds the file and renews the pool's idle connections. Returns the
  // elapsed time.
  base::Result<std::chrono::nanoseconds> Vacuum(const base::Context& ctx);

  // A cheap row-count estimate: the largest row ID, else the sqlite_stat1 figure, else -1.
  RowCountEstimate ApproximateRowCountStateless(const base::Context& ctx, const std::string& table);

  // ---- Time-bound jobs ------------------------------------------------------------------------

  // One job per specifier of `source`'s table (rows passing `filter`), in read order, each with
  // the latest timestamp already stored for that specifier in `series`' table (0 if none).
  base::Result<std::vector<TimeBoundJob>> GenerateTimeBoundJobs(
      const base::Context& ctx, const TimeBoundPersistable& series, const SpecifierSource& source,
      const std::string& filter, std::span<const SqlValue> args = {});

  // The latest timestamp stored in `series`' table over all its specifiers; empty when the table
  // is empty or missing. One index seek per specifier, never a scan of the rows.
  base::Result<std::optional<std::int64_t>> NewestStoredTime(const base::Context& ctx,
                                                             const TimeBoundPersistable& series);

  // The earliest timestamp stored for `specifier` in `series`' table; 0 if none.
  base::Result<std::int64_t> FirstStoredTime(const base::Context& ctx,
                                             const TimeBoundPersistable& series,
                                             const std::string& specifier);

  // Deletes, in one transaction, the series of `series`' table whose specifier `source`'s table
  // no longer lists.
  base::Result<void> DeleteUnlistedSeries(const base::Context& ctx,
                                          const TimeBoundPersistable& series,
                                          const SpecifierSource& source);

  // Deletes, in one transaction, the rows of `series`' table older than `start` (Unix ms).
  base::Result<void> DeleteRowsBefore(const base::Context& ctx, const TimeBoundPersistable& series,
                                      std::int64_t start);

  // ---- Indexes --------------------------------------------------------------------------------

  // Brings an existing table's own indexes in line with `indexes` in one transaction under the
  // table's exclusive gate. With nothing to change it takes no gate and calls neither callback;
  // once `on_start` has been called, `on_end` is called exactly once.
  base::Result<void> EnsureIndexesMatch(const base::Context& ctx, const std::string& table,
                                        const IndexList& indexes,
                                        const std::function<void()>& on_start,
                                        const std::function<void()>& on_end);

 private:
  // The rest of this module and its tests reach the internals below through StorageInternals.
  friend class detail::StorageInternals;

  Storage(std::string file_name, std::unique_ptr<ConnectionPool> pool);

  // Adds one write duration to the running mean.
  void AddWriteTime(std::chrono::nanoseconds duration) EXCLUDES(mu_);
  std::int64_t WriteCount() const EXCLUDES(mu_);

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
  double average_write_time_ns_ GUARDED_BY(mu_) = 0;
  std::int64_t write_count_ GUARDED_BY(mu_) = 0;

  base::Mutex gates_mu_;
  std::unordered_map<std::string, std::unique_ptr<base::SharedMutex>> gates_ GUARDED_BY(gates_mu_);
};

}  // namespace qv::storage
