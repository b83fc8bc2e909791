/*
 * Builds the staging name from the live one: "bars" becomes "bars_staging".
 */
#include "fetchers/engine/snapshot_update.h"

namespace qv::fetchers::detail {

std::string stagingTableName(const std::string& live) {
  return live + "_staging";
}

}  // namespace qv::fetchers::detail
