#include "bare_bar_upsert.h"

#include <cstdio>
#include <cstdlib>

namespace qv::bench {

void CheckSqlite(int rc, sqlite3* db, const char* what) {
  // SQLITE_DONE and SQLITE_ROW count as success, so step results can pass through this check too.
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

sqlite3* OpenBareDatabase(const std::string& path, const std::string& create_table) {
  sqlite3* db = nullptr;
  CheckSqlite(
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr),
      db, "open");
  CheckSqlite(
      sqlite3_exec(db,
                   "PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 30000; PRAGMA synchronous = "
                   "NORMAL; PRAGMA cache_size = -64000; PRAGMA temp_store = MEMORY; PRAGMA "
                   "mmap_size = 268435456;",
                   nullptr, nullptr, nullptr),
      db, "pragmas");
  CheckSqlite(sqlite3_exec(db, create_table.c_str(), nullptr, nullptr, nullptr), db, "create");
  return db;
}

// The full statement is prepared at once: kBatchRows is 999 / 9 = 111 rows, 999 bound values.
BareUpsertStatements::BareUpsertStatements(sqlite3* db, std::string table)
    : db_(db), table_(std::move(table)), full_(prepare(kBatchRows)) {}

BareUpsertStatements::~BareUpsertStatements() {
  sqlite3_finalize(full_);
  sqlite3_finalize(rest_);
}

sqlite3_stmt* BareUpsertStatements::For(int rows) {
  if (rows == kBatchRows) return full_;
  // A short batch of a new size finalizes the cached statement and prepares another; requests all
  // ending on 23 rows reuse one.
  if (rest_rows_ != rows) {
    sqlite3_finalize(rest_);
    rest_ = prepare(rows);
    rest_rows_ = rows;
  }
  return rest_;
}

sqlite3_stmt* BareUpsertStatements::prepare(int rows) {
  std::string sql = "INSERT INTO " + table_ +
                    " (ticker,timestamp_ms,open,high,low,close,volume,vwap,transactions) VALUES ";
  // One placeholder group per row; 111 rows give 999 placeholders.
  for (int r = 0; r < rows; ++r) sql += (r == 0 ? "" : ",") + std::string("(?,?,?,?,?,?,?,?,?)");
  // A repeated (ticker, timestamp_ms) overwrites the other columns instead of failing the insert.
  sql +=
      " ON CONFLICT(ticker,timestamp_ms) DO UPDATE SET open = excluded.open, high = excluded.high, "
      "low = excluded.low, close = excluded.close, volume = excluded.volume, vwap = excluded.vwap, "
      "transactions = excluded.transactions";
  sqlite3_stmt* stmt = nullptr;
  CheckSqlite(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), db_, "prepare");
  return stmt;
}

}  // namespace qv::bench
