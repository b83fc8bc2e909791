// The /query endpoint's SQL screen and row-limit rewrite over any SQL text, taken as the handler
// takes it (trimmed). A statement the screen accepts is rewritten into one of the three documented
// forms, which the screen still accepts, which keeps its own limit when rewritten again (when no
// comment can swallow it), and which never writes when the accepted statement only read: SQLite
// itself says so (sqlite3_stmt_readonly) on a read-only in-memory database with tables named as
// the service names them.
#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "server/endpoints/request_text.h"
#include "server/endpoints/sql_screen.h"

namespace qv::fuzz::sql_screen_checks {

namespace endpoints = qv::endpoints;

constexpr char kDatabase[] = "file:qv_sql_screen_fuzz?mode=memory&cache=shared";

// Two connections to one shared in-memory database, kept for as long as the process: the one
// that created the tables (the database lives while it is open) and the read-only one that
// prepares the statements.
struct SharedDatabase {
  sqlite3* writer = nullptr;
  sqlite3* reader = nullptr;
};

sqlite3* readOnlyDatabase() {
  static const SharedDatabase database = [] {
    SharedDatabase opened;
    QV_FUZZ_CHECK(sqlite3_open_v2(kDatabase, &opened.writer,
                                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                                  nullptr) == SQLITE_OK);
    QV_FUZZ_CHECK(sqlite3_exec(opened.writer,
                               "CREATE TABLE t (x INTEGER, y TEXT);"
                               "CREATE TABLE polygon_tickers (ticker TEXT, name TEXT, "
                               "  updated_at INTEGER);"
                               "CREATE TABLE stockbarspolygon (ticker TEXT, timestamp_ms INTEGER,"
                               "  open REAL, high REAL, low REAL, close REAL, volume REAL);"
                               "CREATE VIEW v AS SELECT x FROM t;",
                               nullptr, nullptr, nullptr) == SQLITE_OK);
    QV_FUZZ_CHECK(sqlite3_open_v2(kDatabase, &opened.reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                                  nullptr) == SQLITE_OK);
    return opened;
  }();
  return database.reader;
}

// Whether the first statement of `sql` only reads; nothing when it does not prepare. The text
// ends at its first NUL byte, as it does for the export library.
std::optional<bool> readsOnly(const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v2(readOnlyDatabase(), sql.c_str(), -1, &statement, nullptr);
  std::optional<bool> reads_only;
  if (rc == SQLITE_OK && statement != nullptr) reads_only = sqlite3_stmt_readonly(statement) != 0;
  sqlite3_finalize(statement);
  return reads_only;
}

}  // namespace qv::fuzz::sql_screen_checks

QV_FUZZ_TARGET(sql_screen) {
  using namespace qv::fuzz::sql_screen_checks;
  const std::string_view text = qv::fuzz::AsText(input);
  (void)endpoints::stripSQLComments(text);
  const std::string_view sql = endpoints::trimSpace(text);
  if (sql.empty()) return;
  const endpoints::ScreenVerdict verdict = endpoints::isSafeReadOnlySQL(sql);
  QV_FUZZ_CHECK(verdict.accepted == verdict.reason.empty());
  QV_FUZZ_CHECK(verdict.accepted || verdict.reason == "multiple statements are not allowed" ||
                verdict.reason == "only SELECT/WITH queries are allowed" ||
                verdict.reason == "disallowed keyword detected");
  if (!verdict.accepted) return;

  const std::int64_t cap = text.size() % 2 == 0 ? 1'000'000'000 : 1 + text.size() % 100;
  const std::string capped = endpoints::applyRowLimit(sql, cap);
  const std::string limit = " LIMIT " + std::to_string(cap);
  const std::string original(sql);
  // The statement unchanged, or with the cap after it, behind the closing of a comment left open.
  bool documented_form = capped == original;
  for (const char* closing : {"", "\n", "*/"}) {
    documented_form = documented_form || capped == original + closing + limit ||
                      capped == "SELECT * FROM ( " + original + closing + " ) AS capped" + limit;
  }
  QV_FUZZ_CHECK(documented_form);
  QV_FUZZ_CHECK(endpoints::isSafeReadOnlySQL(capped).accepted);
  if (original.find("--") == std::string::npos && original.find("/*") == std::string::npos) {
    QV_FUZZ_CHECK(endpoints::applyRowLimit(capped, cap) == capped);
  }

  const std::optional<bool> before = readsOnly(original);
  const std::optional<bool> after = readsOnly(capped);
  if (before.value_or(false) && after) QV_FUZZ_CHECK(*after);
}
