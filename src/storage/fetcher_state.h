#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "storage/persistable.h"

namespace qv::storage {

// The persistent bookkeeping of one configured fetcher, one row per source ID in
// "_fetcher_state". Written as a one-row upsert: every column but "source_id" is overwritten.
struct FetcherState final : Persistable {
  std::string SourceID;
  std::string StateString;       // configuration hash of the last successful run
  std::int64_t LastUpdated = 0;  // Unix ms, when the last successful run finished
  std::string DependencyHash;    // dependency hash of the last successful run
  // The hashes of a run that has not succeeded (in progress, cut short, cancelled or failed) whose
  // rows the table holds: set when such a run starts to fill the table (a rebuild: once its reset
  // has committed), cleared by a success. Empty if none.
  std::string RunningStateHash;
  std::string RunningDependencyHash;
  std::int64_t ForceFullRefresh = 0;  // 1: the next run rebuilds the table
  std::int64_t Paused = 0;            // 1 while the user has paused the fetcher

  static constexpr const char* kTableName = "_fetcher_state";

  // The state a row of the table holds (as read back by column name); missing and NULL fields
  // read as empty text and 0.
  static FetcherState FromRow(const std::map<std::string, StoredValue>& row);

  const TableSchema& Schema() const override;
  std::string TableName() const override { return kTableName; }
  void Values(ValueSink& out) const override;

  friend bool operator==(const FetcherState& a, const FetcherState& b) {
    return a.SourceID == b.SourceID && a.StateString == b.StateString &&
           a.LastUpdated == b.LastUpdated && a.DependencyHash == b.DependencyHash &&
           a.RunningStateHash == b.RunningStateHash &&
           a.RunningDependencyHash == b.RunningDependencyHash &&
           a.ForceFullRefresh == b.ForceFullRefresh && a.Paused == b.Paused;
  }
};

}  // namespace qv::storage
