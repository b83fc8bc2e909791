#pragma once

#include <functional>

#include "base/context.h"
#include "server/http/request.h"
#include "server/http/response_writer.h"

namespace qv::http {

// Answers one request. Runs on a thread of its own (it may block: a query, a long export).
// `ctx` (never null) ends when the client disconnects or the server shuts down; a handler that runs
// long passes it on to what it waits for. The response ends when the handler returns.
using Handler = std::function<void(const Request&, ResponseWriter&, const base::ContextPtr& ctx)>;

}  // namespace qv::http
