#include "server/endpoints/control_endpoints.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "controller/controller.h"
#include "server/http/plain_text.h"
#include "server/http/url.h"
#include "storage/storage.h"

namespace qv::endpoints {
namespace {

// An authority ("host[:port]") split into its host, compared without regard to case, and its
// port, `default_port` when none is written. IPv6 hosts keep their brackets.
struct Authority {
  std::string_view host;
  std::string_view port;
};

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
  if (http::EqualsIgnoreCase(scheme, "http")) {
    default_port = "80";
  } else if (http::EqualsIgnoreCase(scheme, "https")) {
    default_port = "443";
  } else {
    return false;
  }
  std::string_view origin_authority = origin.substr(scheme_end + 3);
  if (origin_authority.ends_with('/')) origin_authority.remove_suffix(1);
  const std::optional<Authority> from = splitAuthority(origin_authority, default_port);
  const std::optional<Authority> to = splitAuthority(host_header, default_port);
  return from && to && http::EqualsIgnoreCase(from->host, to->host) && from->port == to->port;
}

// The source ID of a control request: the query parameter, also for POST (a body is not read).
std::optional<std::string> sourceIdParameter(const http::Request& request) {
  std::optional<std::string> source_id = request.QueryValue("fetcher_source_id");
  if (source_id && source_id->empty()) return std::nullopt;
  return source_id;
}

void writeJson(http::ResponseWriter& response, const base::JsonWriter& body) {
  response.SetStatus(200);
  response.SetHeader("Content-Type", "application/json");
  (void)response.Write(body.Text());
}

void refuseMethod(http::ResponseWriter& response, std::string_view allow,
                  std::string_view message) {
  if (!allow.empty()) response.SetHeader("Allow", allow);
  http::WritePlainTextError(response, 405, message);
}

}  // namespace

http::Handler RequireSameOrigin(http::Handler next) {
  return [next = std::move(next)](const http::Request& request, http::ResponseWriter& response,
                                  const base::ContextPtr& ctx) {
    if (std::optional<std::string_view> origin = request.Header("Origin")) {
      const std::optional<std::string_view> host = request.Header("Host");
      if (!host || !sameOrigin(*origin, *host)) {
        return http::WritePlainTextError(response, 403, "403 forbidden: cross-origin request");
      }
    }
    next(request, response, ctx);
  };
}

http::Handler VacuumHandler(const ControlDeps& deps) {
  return RequireSameOrigin([deps](const http::Request& request, http::ResponseWriter& response,
                                  const base::ContextPtr& ctx) {
    if (request.method != "POST") return refuseMethod(response, "", "Method not allowed");
    base::Result<std::chrono::nanoseconds> elapsed = deps.storage.Vacuum(*ctx);
    if (!elapsed.ok()) return http::WritePlainTextError(response, 500, "Database vacuum failed");
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(*elapsed).count();
    base::JsonWriter body;
    body.BeginObject().Key("status").String("success").Key("duration_ms").Int(millis);
    body.Key("message").String("Database vacuum completed").EndObject();
    writeJson(response, body);
  });
}

http::Handler FetcherReloadHandler(const ControlDeps& deps) {
  return RequireSameOrigin([deps](const http::Request& request, http::ResponseWriter& response,
                                  const base::ContextPtr&) {
    if (request.method != "POST") return refuseMethod(response, "POST", "Method not allowed");
    const std::optional<std::string> source_id = sourceIdParameter(request);
    if (!source_id) {
      return http::WritePlainTextError(response, 400,
                                       "missing 'fetcher_source_id' query parameter");
    }
    if (base::Result<void> queued = deps.controller.RequestReloadFetcher(*source_id);
        !queued.ok()) {
      return http::WritePlainTextError(response, 400,
                                       "reload request failed: " + queued.error().Message());
    }
    base::JsonWriter body;
    body.BeginObject().Key("status").String("success");
    body.Key("message").String("Fetcher reload queued");
    body.Key("fetcher_source_id").String(*source_id).EndObject();
    writeJson(response, body);
  });
}

http::Handler FetcherPauseToggleHandler(const ControlDeps& deps) {
  return RequireSameOrigin([deps](const http::Request& request, http::ResponseWriter& response,
                                  const base::ContextPtr&) {
    if (request.method != "POST") return refuseMethod(response, "POST", "method not allowed");
    const std::optional<std::string> source_id = sourceIdParameter(request);
    if (!source_id) return http::WritePlainTextError(response, 400, "missing 'fetcher_source_id'");
    base::Result<bool> paused = deps.controller.TogglePauseFetcher(*source_id);
    if (!paused.ok()) {
      return http::WritePlainTextError(response, 400, "toggle failed: " + paused.error().Message());
    }
    base::JsonWriter body;
    body.BeginObject().Key("status").String("ok").Key("fetcher_source_id").String(*source_id);
    body.Key("paused").Bool(*paused).EndObject();
    writeJson(response, body);
  });
}

http::Handler DocumentationHandler(const ControlDeps& deps) {
  return [deps](const http::Request& request, http::ResponseWriter& response,
                const base::ContextPtr&) {
    if (request.method != "GET") return refuseMethod(response, "GET", "Method not allowed");
    response.SetStatus(200);
    response.SetHeader("Content-Type", "text/plain; charset=utf-8");
    (void)response.Write(deps.controller.GenerateCompleteDocumentation());
  };
}

}  // namespace qv::endpoints
