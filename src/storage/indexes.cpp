/*
 * Names indexes by joining table and columns with underscores: table t, columns {a, b} give
 * idx_t_a_b.
 */
#include "storage/indexes.h"

namespace qv::storage {

std::string IndexName(const std::string& table, const std::vector<std::string>& columns) {
  std::string name = "idx_" + table + "_";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) name.push_back('_');
    name.append(columns[i]);
  }
  return name;
}

}  // namespace qv::storage
