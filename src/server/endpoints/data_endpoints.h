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

}  // namespace qv::endpoints
