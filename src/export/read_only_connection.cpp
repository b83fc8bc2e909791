#include "export/read_only_connection.h"

#include <strings.h>

#include <climits>

namespace qv::exporter::detail {
namespace {

constexpr int kBusyTimeoutMs = 5000;

int refuseUnsafeActions(void* /*unused*/, int action, const char* /*arg1*/, const char* arg2,
                        const char* /*database*/, const char* /*trigger*/) {
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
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
    case SQLITE_FUNCTION:
      // arg2 is the function's name; SQL names are case-insensitive.
      return arg2 != nullptr && strcasecmp(arg2, "load_extension") == 0 ? SQLITE_DENY : SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

// True when `p` holds only what may follow the one statement: blanks, "--" and "/* */" comments
// (an unterminated block comment runs to the end, as SQLite reads it) and semicolons.
bool onlyFillerFollows(const char* p) {
  while (*p != '\0') {
    switch (*p) {
      case ' ':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case ';':
        ++p;
        continue;
      case '-':
        if (p[1] != '-') return false;
        while (*p != '\0' && *p != '\n') ++p;
        continue;
      case '/':
        if (p[1] != '*') return false;
        p += 2;
        while (*p != '\0' && !(p[0] == '*' && p[1] == '/')) ++p;
        if (*p != '\0') p += 2;
        continue;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

Connection OpenReadOnly(const std::string& path) {
  sqlite3* raw = nullptr;
  // NOMUTEX: the connection never leaves the calling thread, so SQLite need not lock it on every
  // column read.
  const int rc = sqlite3_open_v2(
      path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK) return nullptr;
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  if (sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr) != SQLITE_OK ||
      sqlite3_set_authorizer(db.get(), refuseUnsafeActions, nullptr) != SQLITE_OK) {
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
  // The length includes the terminating NUL, which spares SQLite a copy of the text.
  const int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size() + 1), &raw, &tail);
  Statement statement(raw);
  if (rc != SQLITE_OK) {
    *error = sqlite3_errmsg(db);
    return nullptr;
  }
  if (statement == nullptr) {
    *error = "the SQL text holds no statement";
    return nullptr;
  }
  if (tail != nullptr && !onlyFillerFollows(tail)) {
    *error = "the SQL text holds more than one statement";
    return nullptr;
  }
  return statement;
}

}  // namespace qv::exporter::detail
