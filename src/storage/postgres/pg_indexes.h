#pragma once

// Index reconciliation on a PostgreSQL connection.

#include <string>
#include <vector>

#include "base/result.h"
#include "storage/indexes.h"
#include "storage/postgres/pg_connection.h"

namespace qv::storage {

// IndexName as PostgreSQL can hold it: names longer than its 63-byte limit (which it would cut
// silently, so that two long names could meet) end in a hash of the whole name instead.
std::string PgIndexName(const std::string& table, const std::vector<std::string>& columns);

// The changes that bring `table`'s own indexes (those named "idx_<table>_...") in line with
// `indexes`; an index that is both current and desired is left alone.
base::Result<IndexPlan> PlanPgIndexChanges(PgConnection& conn, const std::string& table,
                                           const IndexList& indexes);

// Makes planned changes (normally inside the caller's transaction): all drops, then all
// creations, each logged with "[IDX] ...". Errors: "drop index <name>: ...",
// "create index <name>: ...".
base::Result<void> ApplyPgIndexChanges(PgConnection& conn, const std::string& table,
                                       const IndexPlan& plan);

// Plans and applies.
base::Result<void> EnsurePgIndexes(PgConnection& conn, const std::string& table,
                                   const IndexList& indexes);

}  // namespace qv::storage
