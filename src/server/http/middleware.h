#pragma once

#include <string>
#include <vector>

#include "server/http/handler.h"

namespace qv::http {

// Which web pages may send requests: a request whose Origin header names another page is refused.
struct OriginPolicy {
  // Every page may (the Origin is not checked).
  bool any = false;
  // Origins allowed besides this service's own pages and pages served from this machine's
  // loopback addresses, written "scheme://host[:port]" and compared without regard to case.
  std::vector<std::string> listed;
};

// Checks the Origin of every request against `policy` and puts the cross-origin headers on every
// answer it lets through. A request with an Origin header that names neither the request's own
// host and port (a page of this service), nor a loopback host (localhost, 127.0.0.0/8, [::1]; any
// port, http or https), nor an origin of `policy.listed`, is refused with 403 "403 forbidden:
// origin not allowed" (plain text), OPTIONS included, without calling `next`: a page the user
// opens elsewhere can neither read the service's data nor make it work. Allowed answers carry
// Access-Control-Allow-Origin naming the request's origin (with "Vary: Origin"), or "*" when
// `policy.any`; -Allow-Methods "GET, POST, PUT, DELETE, OPTIONS", -Allow-Headers "Content-Type,
// Authorization", -Max-Age "3600". An allowed OPTIONS request is answered here with 200 and an
// empty body. Outermost, it also covers the answers of the wrappers inside it.
Handler WithCors(Handler next, OriginPolicy policy = {});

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
