#pragma once

#include "server/endpoints/endpoint_deps.h"
#include "server/http/handler.h"

namespace qv::endpoints {

// "/standard/<source ID>?format=json|csv&max_items=N": the latest rows of a configured fetcher's
// table, newest first (time series by their timestamp, lists by insertion), at most N
// (default 100,000,000). Any method.
http::Handler StandardHandler(const EndpointDeps& deps);

// "/chronological/<source ID>/<ticker>?format=json|csv&from_when=MS&to_when=MS": one series of
// a time-series fetcher between two instants in Unix milliseconds, both included, oldest first.
// "format" is required; the range defaults to 0 up to now. Any method.
http::Handler ChronologicalHandler(const EndpointDeps& deps);

// "/coverage/<source ID>?format=json|csv&gaps=N&ticker=T": what a configured fetcher's table
// holds. For bars, each series' first and last bar, row count and largest holes (at most N,
// default 5, from 0 to 100) measured in trading time under the series' calendar, all series or
// only ticker T; for a list, its row count and last successful refresh. JSON unless
// format=csv (coverage_report.h has the shapes). One pass over the table's (ticker, time) key on
// a read-only connection, bounded by the query time limit (504). Any method.
http::Handler CoverageHandler(const EndpointDeps& deps);

}  // namespace qv::endpoints
