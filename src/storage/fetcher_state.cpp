#include "storage/fetcher_state.h"

namespace qv::storage {

const std::vector<std::string>& FetcherState::ColumnNames() const {
  static const std::vector<std::string> kColumns{"source_id",          "state_string",
                                                 "last_updated_ms",    "dependency_hash",
                                                 "running_state_hash", "running_dependency_hash",
                                                 "force_full_refresh", "paused"};
  return kColumns;
}

const std::vector<std::string>& FetcherState::ConflictPK() const {
  static const std::vector<std::string> kConflict{"source_id"};
  return kConflict;
}

std::string FetcherState::CreateTableSQL() const {
  return "CREATE TABLE IF NOT EXISTS _fetcher_state (\n"
         "  source_id TEXT PRIMARY KEY,\n"
         "  state_string TEXT,\n"
         "  last_updated_ms INTEGER,\n"
         "  dependency_hash TEXT,\n"
         "  running_state_hash TEXT,\n"
         "  running_dependency_hash TEXT,\n"
         "  force_full_refresh INTEGER NOT NULL DEFAULT 0,\n"
         "  paused INTEGER NOT NULL DEFAULT 0\n"
         ");";
}

void FetcherState::Values(ValueSink& out) const {
  out.AddAll(SourceID, StateString, LastUpdated, DependencyHash, RunningStateHash,
             RunningDependencyHash, ForceFullRefresh, Paused);
}

}  // namespace qv::storage
