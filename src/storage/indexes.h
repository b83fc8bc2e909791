#pragma once

#include <map>
#include <string>
#include <vector>

namespace qv::storage {

// A fetcher's configured indexes: each entry is the column list of one index.
using IndexList = std::vector<std::vector<std::string>>;

// "idx_<table>_<col1>_<col2>...": the name the storage layer gives an index on these columns.
std::string IndexName(const std::string& table, const std::vector<std::string>& columns);

// The changes that bring a table's own indexes in line with a configured list.
struct IndexPlan {
  std::vector<std::string> to_drop;                           // names, in catalogue order
  std::map<std::string, std::vector<std::string>> to_create;  // name -> columns
  bool empty() const { return to_drop.empty() && to_create.empty(); }
};

}  // namespace qv::storage
