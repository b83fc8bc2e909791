#pragma once

// What both engines' job generation and newest-bar lookup share: reading the work list out of a
// specifier table's rows, and the one statement that finds a series table's newest time.

#include <string>
#include <vector>

#include "base/result.h"
#include "storage/persistable.h"
#include "storage/storage.h"

namespace qv::storage {

// One job per row of `source_rows` (the rows of `source`'s table), in their order, each from
// time 0. Errors: "specifier column '<c>' not found in source row", "specifier column '<c>' is
// not a string".
base::Result<std::vector<TimeBoundJob>> JobsOfSpecifiers(std::vector<DataRow>& source_rows,
                                                         const SpecifierSource& source);

// The newest time of `series`' table as one statement both engines run well: neither has a skip
// scan, so it walks the distinct specifiers through the (specifier, timestamp) key one seek at a
// time and takes each one's latest time by a seek at its end. NULL for an empty table.
std::string NewestStoredTimeSql(const TimeBoundPersistable& series);

}  // namespace qv::storage
