/*
 * Wraps handlers with checks on the Origin and Host headers. WithCors sets CORS headers and
 * answers OPTIONS itself. Unless the policy allows any origin, it refuses with 403 an Origin that
 * is not same-origin with Host, not a loopback page and not on the policy's list. WithHostCheck
 * refuses with 403 a Host that is not localhost, not the bind address and not an accepted IP
 * literal.
 */
#include "server/http/middleware.h"

#include <boost/asio/ip/address.hpp>
#include <utility>

#include "server/http/plain_text.h"
#include "server/http/url.h"

namespace qv::http {
namespace {

// The host part of a Host header or of a bind address: without port, brackets and a trailing dot.
std::string_view hostPart(std::string_view text) {
  // For a bracketed IPv6 host, "[::1]:8080" gives "::1". When no "]" is found, the text is
  // returned whole with its port.
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    return close == std::string_view::npos ? text : text.substr(1, close - 1);
  }
  // One colon separates a port; more than one is a bare IPv6 address (a bind address).
  size_t colon = text.find(':');
  // "example.com:8080" loses ":8080", but a bind address such as "::1" has two colons and is kept
  // as it is.
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    text = text.substr(0, colon);
  }
  if (text.ends_with('.')) text.remove_suffix(1);
  return text;
}

// The error_code overload of make_address is used, so a host name yields nothing instead of
// throwing.
std::optional<boost::asio::ip::address> ipLiteral(std::string_view host) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return address;
}

// An authority ("host[:port]") split into its host, compared without regard to case, and its
// port, `default_port` when none is written. IPv6 hosts keep their brackets.
struct Authority {
  std::string_view host;
  std::string_view port;
};

// Refuses empty text, an unclosed "[", anything after the host other than ":port", and an empty
// host such as ":80". A lone trailing ":" keeps the default port, so "a:" and "a" split alike.
std::optional<Authority> splitAuthority(std::string_view text, std::string_view default_port) {
  if (text.empty()) return std::nullopt;
  size_t host_end = 0;
  if (text.starts_with('[')) {
    host_end = text.find(']');
    if (host_end == std::string_view::npos) return std::nullopt;
    ++host_end;
  } else {
    host_end = text.find(':');
    if (host_end == std::string_view::npos) host_end = text.size();
  }
  Authority authority{text.substr(0, host_end), default_port};
  std::string_view rest = text.substr(host_end);
  if (!rest.empty()) {
    if (!rest.starts_with(':')) return std::nullopt;
    if (rest.size() > 1) authority.port = rest.substr(1);
  }
  if (authority.host.empty()) return std::nullopt;
  return authority;
}

// Whether an Origin ("scheme://host[:port]") names the same host and port as a Host header.
bool sameOrigin(std::string_view origin, std::string_view host_header) {
  const size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string_view scheme = origin.substr(0, scheme_end);
  std::string_view default_port;
  if (EqualsIgnoreCase(scheme, "http")) {
    default_port = "80";
  } else if (EqualsIgnoreCase(scheme, "https")) {
    default_port = "443";
  } else {
    return false;
  }
  std::string_view origin_authority = origin.substr(scheme_end + 3);
  if (origin_authority.ends_with('/')) origin_authority.remove_suffix(1);
  const std::optional<Authority> from = splitAuthority(origin_authority, default_port);
  const std::optional<Authority> to = splitAuthority(host_header, default_port);
  return from && to && EqualsIgnoreCase(from->host, to->host) && from->port == to->port;
}

// Whether an Origin names a page served from this machine's loopback: http or https, any port.
bool loopbackOrigin(std::string_view origin) {
  const size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string_view scheme = origin.substr(0, scheme_end);
  if (!EqualsIgnoreCase(scheme, "http") && !EqualsIgnoreCase(scheme, "https")) return false;
  std::string_view authority = origin.substr(scheme_end + 3);
  if (authority.ends_with('/')) authority.remove_suffix(1);
  const std::optional<Authority> split = splitAuthority(authority, "");
  if (!split) return false;
  const std::string_view host = hostPart(split->host);
  if (EqualsIgnoreCase(host, "localhost")) return true;
  const auto literal = ipLiteral(host);
  return literal && literal->is_loopback();
}

bool originAllowed(const Request& req, std::string_view origin, const OriginPolicy& policy) {
  if (SameOriginRequest(req) || loopbackOrigin(origin)) return true;
  std::string_view bare = origin;
  if (bare.ends_with('/')) bare.remove_suffix(1);
  for (const std::string& listed : policy.listed) {
    if (EqualsIgnoreCase(bare, listed)) return true;
  }
  return false;
}

}  // namespace

// A request without Origin counts as same-origin, but one with Origin and no Host header does not.
bool SameOriginRequest(const Request& req) {
  std::optional<std::string_view> origin = req.Header("Origin");
  if (!origin) return true;
  std::optional<std::string_view> host = req.Header("Host");
  return host && sameOrigin(*origin, *host);
}

namespace detail {

// IP literals are compared as parsed addresses, so a Host of "[2001:db8:0::1]" matches bind
// address "2001:db8::1" even though the text differs. A host name other than localhost or the bind
// text is refused, even when the server is bound to 0.0.0.0.
bool hostAllowed(std::string_view host_header, std::string_view bind_address) {
  std::string_view host = hostPart(host_header);
  if (host.empty()) return false;
  if (EqualsIgnoreCase(host, "localhost")) return true;
  std::string_view bind = hostPart(bind_address);
  if (!bind.empty() && EqualsIgnoreCase(host, bind)) return true;
  auto literal = ipLiteral(host);
  if (!literal) return false;
  if (literal->is_loopback()) return true;
  auto bound = ipLiteral(bind);
  if (bound && bound->is_unspecified()) return true;
  return bound && *bound == *literal;
}

}  // namespace detail

Handler WithCors(Handler next, OriginPolicy policy) {
  return [next = std::move(next), policy = std::move(policy)](const Request& req, ResponseWriter& w,
                                                              const base::ContextPtr& ctx) {
    const std::optional<std::string_view> origin = req.Header("Origin");
    // With policy.any, no Origin is checked and "*" is sent. Otherwise the request's own Origin is
    // echoed back, and "Vary: Origin" tells caches that the answer depends on it.
    if (policy.any) {
      w.SetHeader("Access-Control-Allow-Origin", "*");
    } else {
      if (origin && !originAllowed(req, *origin, policy)) {
        WritePlainTextError(w, 403, "403 forbidden: origin not allowed");
        return;
      }
      if (origin) w.SetHeader("Access-Control-Allow-Origin", std::string(*origin));
      w.SetHeader("Vary", "Origin");
    }
    w.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    w.SetHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
    w.SetHeader("Access-Control-Max-Age", "3600");
    // A preflight is answered with 200 and the headers above, without calling next.
    if (req.method == "OPTIONS") {
      w.SetStatus(200);
      return;
    }
    next(req, w, ctx);
  };
}

Handler WithHostCheck(Handler next, std::string bind_address) {
  return [next = std::move(next), bind_address = std::move(bind_address)](
             const Request& req, ResponseWriter& w, const base::ContextPtr& ctx) {
    std::optional<std::string_view> host = req.Header("Host");
    // A missing or empty Host header passes unchecked.
    if (host && !host->empty() && !detail::hostAllowed(*host, bind_address)) {
      WritePlainTextError(w, 403, "403 forbidden: host not allowed");
      return;
    }
    next(req, w, ctx);
  };
}

}  // namespace qv::http
