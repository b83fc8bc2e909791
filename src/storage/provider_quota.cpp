#include "storage/provider_quota.h"

#include <optional>
#include <vector>

#include "storage/sqlite/connection_pool.h"
#include "storage/storage.h"
#include "storage/storage_internal.h"

namespace qv::storage {
namespace {

constexpr const char* kCreateQuotaTable =
    "CREATE TABLE IF NOT EXISTS _provider_quota (\n"
    "  provider TEXT NOT NULL,\n"
    "  key_hash TEXT NOT NULL,\n"
    "  utc_day TEXT NOT NULL,\n"
    "  requests INTEGER NOT NULL DEFAULT 0,\n"
    "  used_up INTEGER NOT NULL DEFAULT 0,\n"
    "  PRIMARY KEY (provider, key_hash, utc_day)\n"
    ");";

// The update of an existing row is refused by its WHERE once the day is spent, and a refused
// update returns no row.
constexpr const char* kTakeRequest =
    "INSERT INTO _provider_quota (provider, key_hash, utc_day, requests) VALUES (?, ?, ?, 1)\n"
    "ON CONFLICT (provider, key_hash, utc_day) DO UPDATE SET requests = requests + 1\n"
    "  WHERE used_up = 0 AND requests < ?\n"
    "RETURNING requests;";

constexpr const char* kMarkUsedUp =
    "INSERT INTO _provider_quota (provider, key_hash, utc_day, used_up) VALUES (?, ?, ?, 1)\n"
    "ON CONFLICT (provider, key_hash, utc_day) DO UPDATE SET used_up = 1;";

constexpr const char* kReadUsage =
    "SELECT requests, used_up FROM _provider_quota\n"
    "WHERE provider = ? AND key_hash = ? AND utc_day = ?;";

// Steps a statement to its end: whether it yielded a row. The write of an INSERT … RETURNING is
// complete only once the last step has run.
base::Result<bool> stepToEnd(Statement& stmt) {
  bool any = false;
  for (;;) {
    base::Result<bool> row = stmt.Step();
    if (!row.ok()) return row.error();
    if (!*row) return any;
    any = true;
  }
}

// Runs `sql` with the day's three key values (and `extra` after them) in this process's turn
// among the writers, creating the table first; whether it returned a row.
base::Result<bool> writeDay(const base::Context& ctx, Storage& storage, const char* sql,
                            const QuotaDay& day, std::optional<std::int64_t> extra) {
  ConnectionPool& pool = detail::StorageInternals::pool(storage);
  base::Result<WriteTurns::Turn> turn = pool.Writers().Take(ctx);
  if (!turn.ok()) return turn.error();
  base::Result<PooledConnection> conn = pool.Acquire(ctx);
  if (!conn.ok()) return conn.error();
  QV_RETURN_IF_ERROR((*conn)->Exec(ctx, kCreateQuotaTable));
  Connection::ContextScope scope(**conn, ctx);
  base::Result<Statement> stmt = (*conn)->Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  std::vector<SqlValue> args = SqlArgs(day.provider, day.key_hash, day.utc_day);
  if (extra) args.emplace_back(*extra);
  QV_RETURN_IF_ERROR(stmt->BindAll(args));
  return stepToEnd(*stmt);
}

}  // namespace

base::Result<bool> TakeQuotaRequest(const base::Context& ctx, Storage& storage, const QuotaDay& day,
                                    std::int64_t limit) {
  if (limit < 1) return false;
  base::Result<bool> counted = writeDay(ctx, storage, kTakeRequest, day, limit);
  if (!counted.ok())
    return base::Errorf("count a request in {}: {}", kProviderQuotaTable, counted.error());
  return *counted;
}

base::Result<void> MarkQuotaUsedUp(const base::Context& ctx, Storage& storage,
                                   const QuotaDay& day) {
  base::Result<bool> marked = writeDay(ctx, storage, kMarkUsedUp, day, std::nullopt);
  if (!marked.ok())
    return base::Errorf("mark a day used up in {}: {}", kProviderQuotaTable, marked.error());
  return {};
}

base::Result<QuotaUsage> ReadQuotaUsage(const base::Context& ctx, Storage& storage,
                                        const QuotaDay& day) {
  ConnectionPool& pool = detail::StorageInternals::pool(storage);
  base::Result<PooledConnection> conn = pool.Acquire(ctx);
  if (!conn.ok()) return base::Errorf("read {}: {}", kProviderQuotaTable, conn.error());
  base::Result<bool> exists =
      (*conn)->HasRow(ctx, "SELECT name FROM sqlite_master WHERE type='table' AND name=?;",
                      SqlArgs(kProviderQuotaTable));
  if (!exists.ok()) return base::Errorf("read {}: {}", kProviderQuotaTable, exists.error());
  QuotaUsage usage;
  if (!*exists) return usage;
  Connection::ContextScope scope(**conn, ctx);
  base::Result<Statement> stmt = (*conn)->Prepare(kReadUsage);
  if (!stmt.ok()) return base::Errorf("read {}: {}", kProviderQuotaTable, stmt.error());
  QV_RETURN_IF_ERROR(stmt->BindAll(SqlArgs(day.provider, day.key_hash, day.utc_day)));
  base::Result<bool> row = stmt->Step();
  if (!row.ok()) return base::Errorf("read {}: {}", kProviderQuotaTable, row.error());
  if (*row) {
    usage.requests = stmt->ColumnInt(0);
    usage.used_up = stmt->ColumnInt(1) != 0;
  }
  return usage;
}

}  // namespace qv::storage
