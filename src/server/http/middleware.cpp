#include "server/http/middleware.h"

#include <boost/asio/ip/address.hpp>
#include <utility>

#include "server/http/plain_text.h"
#include "server/http/url.h"

namespace qv::http {
namespace {

// The host part of a Host header or of a bind address: without port, brackets and a trailing dot.
std::string_view hostPart(std::string_view text) {
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    return close == std::string_view::npos ? text : text.substr(1, close - 1);
  }
  // One colon separates a port; more than one is a bare IPv6 address (a bind address).
  size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    text = text.substr(0, colon);
  }
  if (text.ends_with('.')) text.remove_suffix(1);
  return text;
}

std::optional<boost::asio::ip::address> ipLiteral(std::string_view host) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return address;
}

}  // namespace

namespace detail {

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

Handler WithCors(Handler next) {
  return
      [next = std::move(next)](const Request& req, ResponseWriter& w, const base::ContextPtr& ctx) {
        w.SetHeader("Access-Control-Allow-Origin", "*");
        w.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
        w.SetHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
        w.SetHeader("Access-Control-Max-Age", "3600");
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
    if (host && !host->empty() && !detail::hostAllowed(*host, bind_address)) {
      WritePlainTextError(w, 403, "403 forbidden: host not allowed");
      return;
    }
    next(req, w, ctx);
  };
}

}  // namespace qv::http
