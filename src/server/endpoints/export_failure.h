#pragma once

#include <string>

namespace qv::endpoints {

// How an export failed, in the terms its answer needs, whichever database ran it.
struct ExportFailure {
  enum class Kind {
    kOther,
    // The database refused the SQL or failed running it (syntax, unknown names, a failing
    // evaluation); `database_message` holds its own words.
    kRefusedSql,
    kMemoryLimit,  // SQLite only: the queries' memory limit was reached
  };
  Kind kind = Kind::kOther;
  std::string database_message;
  // The table the statement named that does not exist, when that was the failure.
  std::string missing_table;
};

}  // namespace qv::endpoints
