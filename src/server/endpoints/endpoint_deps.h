#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "calendar/gap_measure.h"

namespace qv::storage {
class FetcherPersistable;
class PgConnectionPool;
}  // namespace qv::storage

namespace qv::endpoints {

// Finds the zero row of the data kind of the configured fetcher `source_id`: null when no fetcher
// of that source ID is configured. The row has static storage duration.
using RowKindLookup =
    std::function<const storage::FetcherPersistable*(const std::string& source_id)>;

// How the bars of the configured bars fetcher `source_id` lie in time (its calendar, interval and
// stamping); an error naming the problem when its configuration does not say (no valid interval).
using BarTimingLookup =
    std::function<base::Result<calendar::BarTiming>(const std::string& source_id)>;

// What the data and SQL endpoints need, given once when their handlers are built.
struct EndpointDeps {
  std::string db_path;  // the database file the export library opens read-only
  // Called from any handler thread; whatever it reads must outlive every handler built with it.
  RowKindLookup row_kind;
  // A query running longer is stopped and answered 504 (or cut off once bytes went out).
  // 0: no limit.
  std::chrono::seconds query_timeout{0};
  // A query is stopped once the process's SQLite memory passes `query_memory_limit_bytes`, and
  // answered 400 naming `query_memory_mb`, the memory queries may use. 0: no limit.
  std::int64_t query_memory_limit_bytes = 0;
  std::int64_t query_memory_mb = 0;
  // For the coverage report; any thread, like `row_kind`.
  BarTimingLookup bar_timing;
  // When set, the data and SQL endpoints read from this PostgreSQL database instead of the file
  // at `db_path` (the query memory limit then plays no part). Shared by every handler.
  std::shared_ptr<storage::PgConnectionPool> pg;
};

}  // namespace qv::endpoints
