#pragma once

#include "server/endpoints/endpoint_deps.h"
#include "server/http/handler.h"

namespace qv::endpoints {

// "/query", POST only: runs the read-only SQL of a JSON body {"format": "json"|"csv", "sql":
// "SELECT ...", "max_rows": N} (1 MiB at most) after the textual screen, with a row cap of N
// (or 1,000,000,000) unless the SQL has a LIMIT of its own, and answers its result.
http::Handler SQLQueryHandler(const EndpointDeps& deps);

}  // namespace qv::endpoints
