#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

#include "export/guarded_functions.h"

namespace qv::exporter::detail {

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Opens the database at `path` (a file name or a "file:" URI) read-only for one export of SQL
// that may come from outside: busy timeout 5 s; strings and BLOBs limited to 64 MiB; the
// two-argument fts3_tokenizer() (which moves raw pointers through SQL) off; an authorizer that
// refuses load_extension(), ATTACH, every statement that writes (temporary objects included),
// every pragma that sets a value and the pragmas that act (optimize, wal_checkpoint, ...); the
// built-in functions whose single call can run unbounded guarded (InstallFunctionGuards, asking
// `stop`, which must outlive the connection and may be null). Never creates a file. Returns null
// when the database can't be opened. The connection is for one thread at a time.
Connection OpenReadOnly(const std::string& path, StopCheck* stop);

// Prepares the one statement in `sql`. Text around it may hold only what SQLite itself skips
// between statements: white space (vertical tab included), comments and semicolons. On failure
// returns null and sets `*error` to the database's description.
Statement PrepareSingleStatement(sqlite3* db, const std::string& sql, std::string* error);

}  // namespace qv::exporter::detail
