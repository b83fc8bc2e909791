#include "fetchers/engine/snapshot_update.h"

namespace qv::fetchers::detail {

std::string stagingTableName(const std::string& live) {
  return live + "_staging";
}

std::string stagingCreateSQL(std::string create_sql, const std::string& live,
                             const std::string& staging) {
  // Row kinds name their live table first in their creation statement, so the first mention is
  // the created table and later ones (in comments or constraints) stay as they are.
  if (const std::size_t at = create_sql.find(live); at != std::string::npos) {
    create_sql.replace(at, live.size(), staging);
  }
  return create_sql;
}

}  // namespace qv::fetchers::detail
