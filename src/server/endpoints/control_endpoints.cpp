/*
 * Builds the HTTP handlers of the control endpoints from ControlDeps; each lambda captures a copy
 * of the deps, whose storage reference and FetcherControls functions do the work. The three
 * state-changing POST handlers are wrapped in RequireSameOrigin, which runs before the method
 * check, so a cross-origin request gets 403 even with a wrong method. The documentation GET is not
 * wrapped. Success bodies are JSON built with base::JsonWriter and sent by writeJson; errors are
 * plain text.
 */
#include "server/endpoints/control_endpoints.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "server/http/middleware.h"
#include "server/http/plain_text.h"
#include "server/http/url.h"
#include "storage/storage.h"

namespace qv::endpoints {
namespace {

// The source ID of a control request: the query parameter, also for POST (a body is not read).
std::optional<std::string> sourceIdParameter(const http::Request& request) {
  std::optional<std::string> source_id = request.QueryValue("fetcher_source_id");
  // An empty value, as in "?fetcher_source_id=", counts as missing, so the handlers answer 400
  // instead of passing "" on.
  if (source_id && source_id->empty()) return std::nullopt;
  return source_id;
}

// Always answers 200 with a JSON content type; the result of Write is not checked.
void writeJson(http::ResponseWriter& response, const base::JsonWriter& body) {
  response.SetStatus(200);
  response.SetHeader("Content-Type", "application/json");
  (void)response.Write(body.Text());
}

void refuseMethod(http::ResponseWriter& response, std::string_view allow,
                  std::string_view message) {
  // An empty `allow` sends no Allow header, which is how the vacuum handler answers its 405.
  if (!allow.empty()) response.SetHeader("Allow", allow);
  http::WritePlainTextError(response, 405, message);
}

}  // namespace

http::Handler RequireSameOrigin(http::Handler next) {
  return [next = std::move(next)](const http::Request& request, http::ResponseWriter& response,
                                  const base::ContextPtr& ctx) {
    // The check runs before `next`, so a refused request never reaches the method checks or the
    // fetcher calls.
    if (!http::SameOriginRequest(request)) {
      return http::WritePlainTextError(response, 403, "403 forbidden: cross-origin request");
    }
    next(request, response, ctx);
  };
}

http::Handler VacuumHandler(const ControlDeps& deps) {
  return RequireSameOrigin([deps](const http::Request& request, http::ResponseWriter& response,
                                  const base::ContextPtr& ctx) {
    if (request.method != "POST") return refuseMethod(response, "", "Method not allowed");
    // The vacuum runs under the request's context, and storage returns how long it took.
    base::Result<std::chrono::nanoseconds> elapsed = deps.storage.Vacuum(*ctx);
    if (!elapsed.ok()) return http::WritePlainTextError(response, 500, "Database vacuum failed");
    // duration_cast truncates, so 1'999'600 µs reports 1999 ms.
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
    // A refused reload, such as one for an unknown source ID, becomes 400 with the refusal's
    // message appended.
    if (base::Result<void> queued = deps.fetchers.request_reload(*source_id); !queued.ok()) {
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
    // The returned flag is the state after the flip, and it is echoed as "paused".
    base::Result<bool> paused = deps.fetchers.toggle_pause(*source_id);
    if (!paused.ok()) {
      return http::WritePlainTextError(response, 400, "toggle failed: " + paused.error().Message());
    }
    base::JsonWriter body;
    body.BeginObject().Key("status").String("ok").Key("fetcher_source_id").String(*source_id);
    body.Key("paused").Bool(*paused).EndObject();
    writeJson(response, body);
  });
}

// Unlike the POST handlers, this one is not wrapped in RequireSameOrigin; the text comes from the
// documentation function on each request.
http::Handler DocumentationHandler(const ControlDeps& deps) {
  return [deps](const http::Request& request, http::ResponseWriter& response,
                const base::ContextPtr&) {
    if (request.method != "GET") return refuseMethod(response, "GET", "Method not allowed");
    response.SetStatus(200);
    response.SetHeader("Content-Type", "text/plain; charset=utf-8");
    (void)response.Write(deps.fetchers.documentation());
  };
}

}  // namespace qv::endpoints
