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
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "storage/fetcher_state.h"
#include "storage/indexes.h"
#include "storage/persistable.h"
#include "storage/sqlite/value.h"

namespace qv::storage {

// One row of a whole-table read: column name -> value as stored.
using DataRow = std::map<std::string, StoredValue>;

// A row-count estimate and where it came from: "rowid_max" or "stat1" on SQLite, "n_live_tup" or
// "reltuples" on PostgreSQL, "unknown" (count -1) on either.
struct RowCountEstimate {
  std::int64_t count = -1;
  std::string source = "unknown";
};

// Which engine keeps the data.
enum class StorageEngine { kSqlite, kPostgres };

// What the service needs of its database: the writer's batched upserts, the table lifecycle
// (staging tables and swaps, resets, purges), job generation from the last stored bar of each
// series, index reconciliation, fetcher state, row estimates, vacuum and sizes. SQLite
// (storage/sqlite/sqlite_storage.h) and PostgreSQL (storage/postgres/pg_storage.h) implement it.
//
// SQL handed in by callers (filters, Exec, ExecRows) uses "?" parameters and the SQL both engines
// speak. Booleans read back as the integers 1 / 0 on both.
//
// Thread safety: every operation may be called from any thread. The object must outlive every
// caller; Close() ends its use.
class Storage {
 public:
  virtual ~Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  virtual StorageEngine Engine() const = 0;

  // Closes the connections. Operations after Close fail with "database is closed".
  virtual void Close() = 0;

  // Where the data lives, for people and the status page: the SQLite file's absolute path, or
  // "PostgreSQL database <db> on <host>" (never a password).
  virtual std::string GetDatabasePath() const = 0;
  // Size in bytes of the database: the SQLite main file (not its -wal / -shm files), or the
  // PostgreSQL database as the server counts it.
  virtual base::Result<std::int64_t> GetDatabaseSize() const = 0;
  // Size in bytes of SQLite's write-ahead log beside the file, where recent writes sit until a
  // checkpoint moves them into the main file; 0 when there is none, and on PostgreSQL.
  virtual std::int64_t GetWalSize() const = 0;

  // The engine's CREATE TABLE statement of `kind`'s live table.
  virtual std::string CreateTableSql(const Persistable& kind) const = 0;

  // Whether a table (not a view or index) of that name exists.
  virtual base::Result<bool> TableExists(const base::Context& ctx, const std::string& name) = 0;

  // Runs a statement without arguments (or several separated by semicolons), bypassing the
  // writer's queue: for statements on tables no one else writes at the time.
  virtual base::Result<void> Exec(const base::Context& ctx, const std::string& sql) = 0;

  // Runs one statement with "?" parameters bound from `args`, in its turn among the writers and
  // outside the writer's queue, and returns the rows it yields (a SELECT, or a write's
  // RETURNING), keyed by column name.
  virtual base::Result<std::vector<DataRow>> ExecRows(const base::Context& ctx,
                                                      const std::string& sql,
                                                      std::span<const SqlValue> args) = 0;

  // The mean of every write duration recorded since start, in nanoseconds; 0 before the first.
  double AverageWriteTime() const EXCLUDES(write_time_mu_);
  // Adds one write duration to that mean (the writer records each batch).
  void AddWriteTime(std::chrono::nanoseconds duration) EXCLUDES(write_time_mu_);
  // How many durations were added.
  std::int64_t WriteCount() const EXCLUDES(write_time_mu_);

  // ---- Row writes and reads -------------------------------------------------------------------

  // Upserts `items` (all of the first item's kind) into `table` in one transaction: all rows or
  // none, each keyed by the kind's conflict columns. A live table (the kind's TableName) is
  // created with `indexes` on its first write in this process; a staging table must exist
  // already. Errors: "staging table \"x\" does not exist", "create table ...",
  // "ensure indexes ...", "batch insert into <t> failed: ...", or the database's own error.
  virtual base::Result<void> WriteDataToTable(const base::Context& ctx,
                                              const PersistableList& items,
                                              const std::string& table,
                                              const IndexList& indexes) = 0;

  // Reads the whole table of `row`'s kind (its ColumnNames), optionally filtered by `filter` (a
  // condition with ? parameters bound from `args`), in the order the database returns the rows.
  virtual base::Result<std::vector<DataRow>> ReadData(const base::Context& ctx,
                                                      const Persistable& row,
                                                      const std::string& filter,
                                                      std::span<const SqlValue> args = {}) = 0;

  // Every fetcher's state by source ID; creates "_fetcher_state" if it is missing.
  virtual base::Result<std::map<std::string, FetcherState>> ReadAllFetcherStates(
      const base::Context& ctx) = 0;

  // ---- Whole-table operations -----------------------------------------------------------------

  // Makes `staging` an empty table of `kind`'s layout: created if missing, emptied otherwise.
  virtual base::Result<void> PrepareStagingTable(const base::Context& ctx, const Persistable& kind,
                                                 const std::string& staging) = 0;

  // Replaces `live` by `staging` atomically (the staging table takes the live name and the
  // configured indexes; the former live table is dropped). Readers see the old table or the new
  // one, never neither. On failure both are unchanged.
  virtual base::Result<void> SwapTables(const base::Context& ctx, const std::string& live,
                                        const std::string& staging, const IndexList& indexes) = 0;

  // Replaces the table of `zero_row`'s kind by an empty one with the configured indexes, in one
  // transaction. The old contents may be dropped after the commit; what a crash leaves behind is
  // removed when the database is next opened, or by the next reset, swap or purge of the table.
  virtual base::Result<void> ResetTable(const base::Context& ctx, const Persistable& zero_row,
                                        const IndexList& indexes) = 0;

  // Drops a fetcher's live, staging and old tables and deletes its state row. The live table and
  // the state row go in one transaction: when either step fails, both stay. Errors of the live
  // drop and of the state delete are joined, one per line; the other drops are best effort.
  virtual base::Result<void> PurgeFetcherArtifacts(const base::Context& ctx,
                                                   const std::string& live,
                                                   const std::string& source_id) = 0;

  // Reclaims free space and refreshes the planner's statistics. Returns the elapsed time.
  virtual base::Result<std::chrono::nanoseconds> Vacuum(const base::Context& ctx) = 0;

  // A cheap row-count estimate that never counts the rows.
  virtual RowCountEstimate ApproximateRowCountStateless(const base::Context& ctx,
                                                        const std::string& table) = 0;

  // ---- Time-bound jobs ------------------------------------------------------------------------

  // One job per specifier of `source`'s table (rows passing `filter`), in read order, each with
  // the latest timestamp already stored for that specifier in `series`' table (0 if none).
  virtual base::Result<std::vector<TimeBoundJob>> GenerateTimeBoundJobs(
      const base::Context& ctx, const TimeBoundPersistable& series, const SpecifierSource& source,
      const std::string& filter, std::span<const SqlValue> args = {}) = 0;

  // The latest timestamp stored in `series`' table over all its specifiers; empty when the table
  // is empty or missing. One index seek per specifier, never a scan of the rows.
  virtual base::Result<std::optional<std::int64_t>> NewestStoredTime(
      const base::Context& ctx, const TimeBoundPersistable& series) = 0;

  // The earliest timestamp stored for `specifier` in `series`' table; 0 if none.
  virtual base::Result<std::int64_t> FirstStoredTime(const base::Context& ctx,
                                                     const TimeBoundPersistable& series,
                                                     const std::string& specifier) = 0;

  // Deletes, in one transaction, the series of `series`' table whose specifier `source`'s table
  // no longer lists.
  virtual base::Result<void> DeleteUnlistedSeries(const base::Context& ctx,
                                                  const TimeBoundPersistable& series,
                                                  const SpecifierSource& source) = 0;

  // Deletes, in one transaction, the rows of `series`' table older than `start` (Unix ms).
  virtual base::Result<void> DeleteRowsBefore(const base::Context& ctx,
                                              const TimeBoundPersistable& series,
                                              std::int64_t start) = 0;

  // ---- Indexes --------------------------------------------------------------------------------

  // Brings an existing table's own indexes ("idx_<table>_...") in line with `indexes` in one
  // transaction. With nothing to change it calls neither callback; once `on_start` has been
  // called, `on_end` is called exactly once.
  virtual base::Result<void> EnsureIndexesMatch(const base::Context& ctx, const std::string& table,
                                                const IndexList& indexes,
                                                const std::function<void()>& on_start,
                                                const std::function<void()>& on_end) = 0;

 protected:
  Storage() = default;

 private:
  mutable base::Mutex write_time_mu_;
  double average_write_time_ns_ GUARDED_BY(write_time_mu_) = 0;
  std::int64_t write_count_ GUARDED_BY(write_time_mu_) = 0;
};

}  // namespace qv::storage
