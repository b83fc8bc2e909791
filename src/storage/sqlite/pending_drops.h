#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace qv::storage {

class Connection;

// The table "_pending_drops" lists the old tables ("<t>_old") that a reset has set aside and not
// dropped yet. A reset records its old table in the same transaction that renames the live table,
// and every drop of a recorded name removes the record in the drop's own transaction, so a record
// exists exactly while the table of that name is a former live table of this system. Only
// recorded tables are dropped when the database is opened; a table of the user's that merely
// looks like an old table is never touched. The table is created by the first reset that sets an
// old table aside.
inline constexpr const char* kPendingDropsTable = "_pending_drops";

// Records `table` as set aside for dropping, inside the caller's transaction.
base::Result<void> RecordPendingDrop(const base::Context& ctx, Connection& conn,
                                     const std::string& table);

// Drops `table` if it exists and removes its record, if any. Run it inside a transaction so that
// both happen or neither.
base::Result<void> DropTableAndRecord(const base::Context& ctx, Connection& conn,
                                      const std::string& table);

// The recorded names, in the order they were recorded; empty when nothing was ever recorded.
base::Result<std::vector<std::string>> PendingDrops(const base::Context& ctx, Connection& conn);

}  // namespace qv::storage
