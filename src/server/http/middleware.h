#pragma once

#include <string>

#include "server/http/handler.h"

namespace qv::http {

// Puts the cross-origin headers on every response (Access-Control-Allow-Origin "*",
// -Allow-Methods "GET, POST, PUT, DELETE, OPTIONS", -Allow-Headers "Content-Type, Authorization",
// -Max-Age "3600") and answers every OPTIONS request itself with 200 and an empty body, without
// calling `next`. Outermost, it also covers the answers of the wrappers inside it.
Handler WithCors(Handler next);

// Refuses with 403 "403 forbidden: host not allowed" (plain text) a request whose Host header
// names neither a loopback host (localhost, 127.0.0.1, [::1] or any other loopback address, any
// port, any letter case) nor `bind_address`. This keeps a web page from reaching the service
// through a name of its own that it re-points at this machine (DNS rebinding). When the service
// listens on every interface (0.0.0.0 or ::) any IP address literal is allowed too, since
// rebinding needs a name. A request without a Host header, or with an empty one, passes (the
// server refuses HTTP/1.1 requests without one, or with two, before they get here; an HTTP/1.0
// client may send none).
Handler WithHostCheck(Handler next, std::string bind_address);

// Whether a request comes from a page of this service itself or from no page at all: it carries
// no Origin header (a script, curl), or its Origin ("scheme://host[:port]", http or https) names
// the same host (any letter case) and port as its Host header. A missing Host, or the Origin
// "null" of a sandboxed page, never matches.
bool SameOriginRequest(const Request& req);

namespace detail {
// Whether a Host header value passes the check of WithHostCheck for `bind_address`.
bool hostAllowed(std::string_view host_header, std::string_view bind_address);
}  // namespace detail

}  // namespace qv::http
