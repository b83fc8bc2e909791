#pragma once

// Index reconciliation on an SQLite connection.

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "storage/indexes.h"

namespace qv::storage {

class Connection;

// Plans the changes on `conn`: the desired set (non-empty column lists by IndexName; a later list
// with the same name wins) against the table's current indexes inside its namespace
// ("idx_<table>_..."). Names are compared as SQLite compares them, without regard to ASCII case.
// Indexes outside the namespace are never part of a plan. An index that is both current and
// desired is left alone; its columns are not compared. A desired name that an index of another
// table already holds (index names are unique across the file) can't be created: it is left out
// of the plan with a warning.
base::Result<IndexPlan> planIndexChangesOn(const base::Context& ctx, Connection& conn,
                                           const std::string& table, const IndexList& indexes);

// Makes planned changes on `conn` (normally inside the caller's transaction): all drops, then
// all creations, each logged with "[IDX] ...". Errors: "drop index <name>: ..." and
// "create index <name>: ...".
base::Result<void> applyIndexChangesTx(
    const base::Context& ctx, Connection& conn, const std::string& table,
    const std::vector<std::string>& to_drop,
    const std::map<std::string, std::vector<std::string>>& to_create);

// Plans and applies on `conn`, inside the caller's transaction and under its exclusive gate.
base::Result<void> ensureIndexesMatchWith(const base::Context& ctx, Connection& conn,
                                          const std::string& table, const IndexList& indexes);

// Drops the indexes in `table`'s namespace that are attached to `attached_to`: after a reset has
// renamed the table to its old name, this frees the index names for the new table. Indexes of
// other tables whose names merely share the prefix are left alone. Stops at the first failure.
base::Result<void> dropOurIndexNamespace(const base::Context& ctx, Connection& conn,
                                         const std::string& table, const std::string& attached_to);

}  // namespace qv::storage
