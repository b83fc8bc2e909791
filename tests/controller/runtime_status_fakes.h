#pragma once

#include <string>
#include <utility>
#include <vector>

#include "controller/runtime_status.h"
#include "storage/storage.h"

// Inputs for building a runtime status in tests.
namespace qv::testing {

// Counts the tables it is asked about and answers the same estimate for each.
struct FakeCounter {
  std::vector<std::string> asked;
  controller::RowCounter Counter() {
    return [this](const std::string& table) {
      asked.push_back(table);
      return storage::RowCountEstimate{42, "rowid_max"};
    };
  }
};

inline controller::FetcherSnapshot Snapshot(std::string id, std::string phase = "",
                                            std::string table = "t") {
  controller::FetcherSnapshot f;
  f.source_id = std::move(id);
  f.phase = std::move(phase);
  f.table = std::move(table);
  f.columns = {"a", "b"};
  return f;
}

}  // namespace qv::testing
