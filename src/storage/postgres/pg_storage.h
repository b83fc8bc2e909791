#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "storage/postgres/pg_connection.h"
#include "storage/postgres/pg_connection_pool.h"
#include "storage/storage.h"

namespace qv::storage {

// The database on a PostgreSQL server, in the connection's current schema.
//
// - Writes: each batch is copied (COPY, text format) into a temporary table of the connection
//   and merged with one INSERT ... ON CONFLICT DO UPDATE, in one transaction per batch.
// - Structure: swaps, resets and purges are single transactions of DDL, which PostgreSQL makes
//   atomic: readers see the old table or the new one, never neither. Readers never wait for the
//   writer (MVCC), so no table gates are needed.
// - One service per schema: the service holds a session advisory lock on a connection of its own
//   for as long as it runs; a second one on the same database and schema is refused at Open. That
//   connection also answers the size queries, so that monitoring never waits for a pooled
//   connection.
//
// Thread safety: every operation may be called from any thread.
class PgStorage final : public Storage {
 public:
  static constexpr int kMaxConnections = 4;
  // The first half of the advisory lock that marks a schema as kept by a running service (the
  // second is a hash of the schema's name).
  static constexpr std::int32_t kServiceLockKey = 0x71766e65;  // "qvne"
  // The first half of the transaction-scoped advisory lock that the service's table creations in
  // a schema take in turn.
  static constexpr std::int32_t kTableCreationLockKey = kServiceLockKey + 1;

  // Connects with `conninfo` (a libpq connection string or postgresql:// URL) and takes the
  // service lock of the connection's current schema, waiting a few seconds for a holder that
  // may be a service that has just ended. Errors: "connect to PostgreSQL: ..." (never with the
  // password), "another Quorvane service already keeps PostgreSQL database <db> on <host>: stop
  // it first, or give this one another database or schema", or the error of `ctx` when it ends
  // during the wait.
  static base::Result<std::unique_ptr<Storage>> Open(const base::Context& ctx,
                                                     const std::string& conninfo);

  ~PgStorage() override;

  StorageEngine Engine() const override { return StorageEngine::kPostgres; }
  void Close() override;
  // "PostgreSQL database <db> on <host>:<port>".
  std::string GetDatabasePath() const override { return location_; }
  // The total size of the schema's tables with their indexes and TOAST data
  // (pg_total_relation_size), asked at most every 2 seconds.
  base::Result<std::int64_t> GetDatabaseSize() const override;
  std::int64_t GetWalSize() const override { return 0; }
  std::string CreateTableSql(const Persistable& kind) const override;
  base::Result<bool> TableExists(const base::Context& ctx, const std::string& name) override;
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
  // VACUUM (ANALYZE) of the whole database.
  base::Result<std::chrono::nanoseconds> Vacuum(const base::Context& ctx) override;
  // The statistics' live-tuple count ("n_live_tup"), else the planner's ("reltuples").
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

  base::Result<void> EnsureIndexesMatch(const base::Context& ctx, const std::string& table,
                                        const IndexList& indexes,
                                        const std::function<void()>& on_start,
                                        const std::function<void()>& on_end) override;

 private:
  PgStorage(std::string location, PgConnection service_lock,
            std::unique_ptr<PgConnectionPool> pool);

  // Runs `work` on a pooled connection inside one transaction (committed when `work` succeeds,
  // rolled back otherwise). The running statement is cancelled when `ctx` ends.
  base::Result<void> inTransaction(const base::Context& ctx,
                                   const std::function<base::Result<void>(PgConnection&)>& work);
  // Runs `work` on a pooled connection outside a transaction, cancelled likewise.
  base::Result<void> onConnection(const base::Context& ctx,
                                  const std::function<base::Result<void>(PgConnection&)>& work);

  base::Result<void> ensureLiveTableReady(const base::Context& ctx, const Persistable& row,
                                          const IndexList& indexes);
  // Waits, inside the caller's transaction, until no other transaction of the service is
  // creating tables. Two concurrent "CREATE TABLE IF NOT EXISTS" of one name collide in
  // PostgreSQL's catalog ("duplicate key value violates unique constraint ...") instead of one
  // of them skipping; taken in turn, the later one finds the table.
  static base::Result<void> lockTableCreation(PgConnection& conn);
  bool isTableVerified(const std::string& table) const EXCLUDES(mu_);
  void rememberTable(const std::string& table) EXCLUDES(mu_);
  void forgetTable(const std::string& table) EXCLUDES(mu_);

  const std::string location_;
  const std::unique_ptr<PgConnectionPool> pool_;

  // The service lock's own connection, which also answers the size queries.
  mutable base::Mutex lock_conn_mu_;
  mutable std::optional<PgConnection> lock_conn_ GUARDED_BY(lock_conn_mu_);
  mutable std::chrono::steady_clock::time_point size_asked_ GUARDED_BY(lock_conn_mu_);
  mutable std::int64_t size_bytes_ GUARDED_BY(lock_conn_mu_) = 0;

  mutable base::Mutex mu_;
  std::set<std::string> verified_tables_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace qv::storage
