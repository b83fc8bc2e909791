#pragma once

// The control endpoints: compact the database file, queue a reload of one fetcher, pause or
// resume one fetcher, and return the generated documentation. Success bodies carry no trailing
// line feed; errors are plain text (WritePlainTextError).

#include <functional>
#include <string>

#include "base/result.h"
#include "server/http/handler.h"

namespace qv::storage {
class Storage;
}

namespace qv::endpoints {

// The fetcher operations behind the control endpoints. Each is called from any handler thread;
// whatever they act on must outlive every handler built with them.
struct FetcherControls {
  // Queues a full refresh of the fetcher; refuses an unknown source ID.
  std::function<base::Result<void>(const std::string& source_id)> request_reload;
  // Flips the fetcher's pause flag and returns the new value; refuses an unknown source ID.
  std::function<base::Result<bool>(const std::string& source_id)> toggle_pause;
  // The generated documentation of the configuration in force.
  std::function<std::string()> documentation;
};

// What the control endpoints act on; `storage` must outlive every handler built with them.
struct ControlDeps {
  storage::Storage& storage;
  FetcherControls fetchers;
};

// Refuses with 403 "403 forbidden: cross-origin request" a request whose Origin header is present
// and names another host or port than its Host header (a missing Host, or the Origin "null" of a
// sandboxed page, never matches). A request without Origin (a script, curl) goes to `next`. This
// keeps a web page in the user's browser from steering the service; the CORS headers alone do not
// stop a simple cross-site POST from arriving.
http::Handler RequireSameOrigin(http::Handler next);

// "/vacuum", POST: compacts the database file. 200 {"status":"success","duration_ms":N,
// "message":"Database vacuum completed"}; 405 "Method not allowed" (no Allow header); 500
// "Database vacuum failed". Behind RequireSameOrigin.
http::Handler VacuumHandler(const ControlDeps& deps);

// "/reload_fetcher?fetcher_source_id=S", POST (S from the query string also for POST): queues a
// full refresh of S. 200 {"status":"success","message":"Fetcher reload queued",
// "fetcher_source_id":"S"}; 405 with Allow "POST"; 400 for a missing S or a refused request.
// Behind RequireSameOrigin.
http::Handler FetcherReloadHandler(const ControlDeps& deps);

// "/toggle_pause_fetcher?fetcher_source_id=S", POST: flips S's pause flag. 200
// {"status":"ok","fetcher_source_id":"S","paused":true|false}; 405 "method not allowed" with Allow
// "POST"; 400 for a missing S or a refused toggle. Behind RequireSameOrigin.
http::Handler FetcherPauseToggleHandler(const ControlDeps& deps);

// "/get_documentation", GET: the generated documentation as text/plain; 405 with Allow "GET".
http::Handler DocumentationHandler(const ControlDeps& deps);

}  // namespace qv::endpoints
