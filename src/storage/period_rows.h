#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "storage/persistable.h"

namespace qv::storage {

// The deletes that keep one row per calendar period: for every row of `items` that names its
// period (TimeBoundPersistable::Period), the other rows of its series in `table` timed within
// that period, the partial rows a provider dated by the period's latest day so far. One
// statement with "?" parameters (the grouping columns, the period's start and end, the row's own
// timestamp) and one argument list per such row; none when no row names a period. The
// arguments may view the rows' text, so `items` must outlive them.
struct PeriodDeletes {
  std::string sql;
  std::vector<std::vector<SqlValue>> args;
};

// Errors: "<table>: a series column is not among the written columns",
// "<table>: row <i> yielded <n> values for <m> columns".
base::Result<PeriodDeletes> PeriodDeletesOf(const PersistableList& items, const std::string& table);

}  // namespace qv::storage
