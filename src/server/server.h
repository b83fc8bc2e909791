#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "server/http/middleware.h"
#include "server/http/router.h"

namespace qv::config {
struct JSONConfig;
}
namespace qv::storage {
class Storage;
}
namespace qv::controller {
class Controller;
}
namespace qv::http {
class HttpServer;
}

namespace qv::server {

// Settings of the HTTP interface that come from the environment rather than the configuration.
struct ServerEnvironment {
  // QUORVANE_BIND_ADDRESS: the address to listen on. Loopback unless the user asks for more: the
  // endpoints have no login, run any read-only SQL and steer the fetchers.
  std::string bind_address = "127.0.0.1";
  // QUORVANE_QUERY_TIMEOUT_S: a query running longer is stopped; 0 is no limit.
  std::chrono::seconds query_timeout{300};
  // QUORVANE_QUERY_CONCURRENCY: "/query" and "/coverage/" requests that run at once; eight times
  // as many more wait their turn, and a request beyond those is answered 503 at once.
  int query_concurrency = 4;
  // The PostgreSQL database the service keeps, when it keeps one (QUORVANE_DATABASE_URL, read by
  // the application): the data endpoints read from it on connections of their own.
  std::optional<std::string> postgres_url;
  // QUORVANE_QUERY_MEMORY_MB: the SQLite memory, in MiB, that queries may take together beyond
  // what the service itself uses; a query that would take more is stopped and answered 400.
  std::int64_t query_memory_mb = 256;
  // QUORVANE_ALLOWED_ORIGINS: web pages allowed besides this service's own and the loopback's,
  // comma-separated "scheme://host[:port]"; "*" lets every page through.
  http::OriginPolicy origins;
  // The build's version, as "/metrics" reports it (not read from the environment).
  std::string version;
};

// Reads the variables; unset or empty means the default. Errors name the variable and the value
// ("QUORVANE_QUERY_TIMEOUT_S must be a whole number of seconds >= 0, got \"x\"").
base::Result<ServerEnvironment> ReadServerEnvironment();

// Everything the service offers over HTTP: the data endpoints, the SQL endpoint, the control
// endpoints and the built-in GUI under "/app/", behind the cross-origin headers and the Host
// check.
//
// Thread safety: register extra routes (Router) before ListenAndServe; Shutdown from any thread.
class Server {
 public:
  // Builds the route table. `storage` and `controller` must outlive the server.
  static std::unique_ptr<Server> NewServer(const config::JSONConfig& config,
                                           storage::Storage& storage,
                                           controller::Controller& controller,
                                           ServerEnvironment environment);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Routes can be added until the server starts serving.
  http::Router& Router() { return router_; }

  // Listens, logs the GUI's address, calls `listening` (when given) and serves until Shutdown.
  // Success when Shutdown ended it; an error when the address can't be bound.
  base::Result<void> ListenAndServe(const std::function<void()>& listening = {});
  // Stops accepting, ends running queries, waits for connections to close, bounded by `ctx`.
  base::Result<void> Shutdown(const base::Context& ctx);

 private:
  Server(int port, ServerEnvironment environment);

  const int port_;
  const ServerEnvironment environment_;
  http::Router router_;
  std::unique_ptr<http::HttpServer> http_;
};

}  // namespace qv::server
