// The ceiling of the batched writer: a bare SQLite loop that upserts bar rows in one transaction
// per request, in multi-row statements of up to 999 bound values, with the writer's pragmas.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace qv::bench {

// Stops the process with SQLite's message unless `rc` reports success.
void CheckSqlite(int rc, sqlite3* db, const char* what);

// Opens (creating it) a database with the storage's connection pragmas and runs `create_table`.
sqlite3* OpenBareDatabase(const std::string& path, const std::string& create_table);

// The nine bar columns, in the order every bar table of the benchmarks has them.
inline constexpr int kBareBarColumns = 9;

// The prepared multi-row upserts of one table: the full batch, and one for the last short batch
// of a request, kept while consecutive requests end on batches of the same size.
class BareUpsertStatements {
 public:
  static constexpr int kBatchRows = 999 / kBareBarColumns;

  BareUpsertStatements(sqlite3* db, std::string table);
  ~BareUpsertStatements();
  BareUpsertStatements(const BareUpsertStatements&) = delete;
  BareUpsertStatements& operator=(const BareUpsertStatements&) = delete;

  sqlite3_stmt* For(int rows);

 private:
  sqlite3_stmt* prepare(int rows);

  sqlite3* db_;
  std::string table_;
  sqlite3_stmt* full_ = nullptr;
  sqlite3_stmt* rest_ = nullptr;
  int rest_rows_ = 0;
};

// Upserts every request in a transaction of its own. A row offers the members ticker (text),
// timestamp_ms, open, high, low, close, volume, vwap and transactions; the ticker's text must stay
// in place until the request is committed.
template <class Row>
void UpsertBare(sqlite3* db, const std::string& table,
                const std::vector<std::vector<Row>>& requests) {
  BareUpsertStatements statements(db, table);
  for (const std::vector<Row>& request : requests) {
    CheckSqlite(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");
    for (std::size_t start = 0; start < request.size(); start += BareUpsertStatements::kBatchRows) {
      const int rows = static_cast<int>(
          std::min<std::size_t>(BareUpsertStatements::kBatchRows, request.size() - start));
      sqlite3_stmt* stmt = statements.For(rows);
      int p = 1;
      for (int r = 0; r < rows; ++r) {
        const Row& bar = request[start + static_cast<std::size_t>(r)];
        const std::string_view ticker = bar.ticker;
        sqlite3_bind_text(stmt, p++, ticker.data(), static_cast<int>(ticker.size()), SQLITE_STATIC);
        sqlite3_bind_int64(stmt, p++, bar.timestamp_ms);
        sqlite3_bind_double(stmt, p++, bar.open);
        sqlite3_bind_double(stmt, p++, bar.high);
        sqlite3_bind_double(stmt, p++, bar.low);
        sqlite3_bind_double(stmt, p++, bar.close);
        sqlite3_bind_double(stmt, p++, bar.volume);
        sqlite3_bind_double(stmt, p++, bar.vwap);
        sqlite3_bind_int64(stmt, p++, bar.transactions);
      }
      CheckSqlite(sqlite3_step(stmt), db, "step");
      sqlite3_reset(stmt);
    }
    CheckSqlite(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  }
}

}  // namespace qv::bench
