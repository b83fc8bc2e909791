#include "export/read_only_connection.h"

#include <strings.h>

#include <climits>
#include <string_view>

namespace qv::exporter::detail {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// The largest string or BLOB a query may make or read. Market-data values are tiny; the bound
// only makes runaway expressions (randomblob(1e9), zeroblob, hex of a huge value) fail at once
// instead of allocating gigabytes.
constexpr int kMaxValueBytes = 64 << 20;

// Pragmas that only read even when given an argument (a table, an index, an error limit).
constexpr std::string_view kReadingPragmasWithArgument[] = {
    "foreign_key_check", "foreign_key_list", "index_info", "index_list", "index_xinfo",
    "integrity_check",   "quick_check",      "table_info", "table_list", "table_xinfo",
};
// Pragmas that act although given no argument.
constexpr std::string_view kActingPragmas[] = {
    "incremental_vacuum",
    "optimize",
    "shrink_memory",
    "wal_checkpoint",
};

template <size_t N>
bool isListed(const std::string_view (&names)[N], const char* name) {
  for (const std::string_view listed : names) {
    if (strcasecmp(listed.data(), name) == 0) return true;
  }
  return false;
}

// SQLite hands over the pragma's name and its argument, null when none was given; "x = v" and
// "x(v)" arrive alike. An argument sets a value (some of them for the whole process, such as
// hard_heap_limit or temp_store_directory) unless the pragma is one that only reads.
int authorizePragma(const char* name, const char* argument) {
  if (name == nullptr) return SQLITE_DENY;
  if (argument != nullptr) {
    return isListed(kReadingPragmasWithArgument, name) ? SQLITE_OK : SQLITE_DENY;
  }
  return isListed(kActingPragmas, name) ? SQLITE_DENY : SQLITE_OK;
}

int refuseUnsafeActions(void* /*unused*/, int action, const char* arg1, const char* arg2,
                        const char* /*database*/, const char* /*trigger*/) {
  switch (action) {
    case SQLITE_UPDATE:
      // SQLite asks for this itself when it first builds a table-valued function (json_each,
      // pragma_table_info) on the connection. A statement of the user's that updates the schema
      // table still fails: the connection is read-only and the schema cannot be made writable.
      return arg1 != nullptr && strcasecmp(arg1, "sqlite_master") == 0 ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_ATTACH:
    case SQLITE_INSERT:
    case SQLITE_DELETE:
    case SQLITE_ALTER_TABLE:
    case SQLITE_ANALYZE:
    case SQLITE_REINDEX:
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VIEW:
    case SQLITE_DROP_VTABLE:
      return SQLITE_DENY;
    case SQLITE_PRAGMA:
      return authorizePragma(arg1, arg2);
    case SQLITE_FUNCTION:
      // arg2 is the function's name; SQL names are case-insensitive.
      return arg2 != nullptr && strcasecmp(arg2, "load_extension") == 0 ? SQLITE_DENY : SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

// White space as SQLite's own isspace() has it; sqlite3_exec() skips it between statements.
bool isSqlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char* skipSqlSpace(const char* p) {
  while (isSqlSpace(*p)) ++p;
  return p;
}

// True when `tail` (the rest of `sql` after its first statement) holds no further statement as
// sqlite3_exec() would run it: white space skipped, the rest must prepare to nothing (blanks,
// comments and semicolons only). Otherwise sets `*error`.
bool onlyFillerFollows(sqlite3* db, const std::string& sql, const char* tail, std::string* error) {
  const char* rest = skipSqlSpace(tail);
  const size_t left = sql.size() - static_cast<size_t>(rest - sql.c_str());
  if (left == 0) return true;
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, rest, static_cast<int>(left + 1), &raw, nullptr);
  const Statement next(raw);
  if (rc != SQLITE_OK) {
    *error = std::string("after the statement: ") + sqlite3_errmsg(db);
    return false;
  }
  if (next != nullptr) {
    *error = "the SQL text holds more than one statement";
    return false;
  }
  return true;
}

}  // namespace

Connection OpenReadOnly(const std::string& path, StopCheck* stop) {
  sqlite3* raw = nullptr;
  // NOMUTEX: the connection never leaves the calling thread, so SQLite need not lock it on every
  // column read.
  const int rc = sqlite3_open_v2(
      path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK) return nullptr;
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  if (sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr) != SQLITE_OK ||
      sqlite3_set_authorizer(db.get(), refuseUnsafeActions, nullptr) != SQLITE_OK ||
      !InstallFunctionGuards(db.get(), stop)) {
    return nullptr;
  }
  return db;
}

Statement PrepareSingleStatement(sqlite3* db, const std::string& sql, std::string* error) {
  if (sql.size() >= static_cast<size_t>(INT_MAX)) {
    *error = "SQL text too long";
    return nullptr;
  }
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const char* start = skipSqlSpace(sql.c_str());
  // The length includes the terminating NUL, which spares SQLite a copy of the text.
  const int rc = sqlite3_prepare_v2(
      db, start, static_cast<int>(sql.size() - static_cast<size_t>(start - sql.c_str()) + 1), &raw,
      &tail);
  Statement statement(raw);
  if (rc != SQLITE_OK) {
    *error = sqlite3_errmsg(db);
    return nullptr;
  }
  if (statement == nullptr) {
    *error = "the SQL text holds no statement";
    return nullptr;
  }
  if (tail != nullptr && !onlyFillerFollows(db, sql, tail, error)) return nullptr;
  return statement;
}

}  // namespace qv::exporter::detail
