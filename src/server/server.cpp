#include "server/server.h"

#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "config/config.h"
#include "controller/controller.h"
#include "fetchers/kinds/bar_timing.h"
#include "log/logger.h"
#include "server/endpoints/control_endpoints.h"
#include "server/endpoints/data_endpoints.h"
#include "server/endpoints/sql_query_handler.h"
#include "server/http/http_server.h"
#include "server/http/middleware.h"
#include "server/http/static_files.h"
#include "server/monitoring.h"
#include "storage/postgres/pg_connection_pool.h"
#include "storage/storage.h"

namespace qv::server {
namespace {

constexpr const char* kBindAddressVariable = "QUORVANE_BIND_ADDRESS";
constexpr const char* kQueryTimeoutVariable = "QUORVANE_QUERY_TIMEOUT_S";
constexpr const char* kAllowedOriginsVariable = "QUORVANE_ALLOWED_ORIGINS";
constexpr const char* kQueryConcurrencyVariable = "QUORVANE_QUERY_CONCURRENCY";
constexpr const char* kQueryMemoryVariable = "QUORVANE_QUERY_MEMORY_MB";
constexpr std::int64_t kMiB = std::int64_t{1} << 20;
// SQLite memory the service's own connections may grow by while queries run (page caches,
// statements of the writer).
constexpr std::int64_t kServiceMemoryMargin = 64 * kMiB;
// Beyond the queries' limit, the most SQLite memory any allocation may take the process to: a
// query checks its memory every hundred or so instructions, and one step between two checks can
// allocate several values of up to 64 MiB each. SQLite refuses an allocation past it.
constexpr std::int64_t kMemoryBackstop = 256 * kMiB;
// Queries waiting for their turn, per query that may run.
constexpr int kWaitingPerRunningQuery = 8;

std::string_view environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// "Visit App at http://localhost:3055/app", the address in bold when the console is coloured.
// A service bound to one other address is reached there, not through localhost.
std::string appAddress(const std::string& bind_address, int port) {
  const bool every_interface = bind_address == "0.0.0.0" || bind_address == "::";
  std::string host = "localhost";
  if (!every_interface && !http::detail::hostAllowed("localhost", bind_address)) {
    host = bind_address.find(':') == std::string::npos ? bind_address : "[" + bind_address + "]";
  }
  return fmt::format("http://{}:{}/app", host, port);
}

// The endpoints' view of the controller. Each operation takes the controller's lock, so they are
// safe from the handler threads.
endpoints::RowKindLookup rowKindLookup(const controller::Controller& controller) {
  return [&controller](const std::string& source_id) -> const storage::FetcherPersistable* {
    if (!controller.IsFetcherActive(source_id)) return nullptr;
    return controller.LookupPersistableProto(source_id);
  };
}

// How a configured bars fetcher's bars lie in time, from its kind and its configured interval.
endpoints::BarTimingLookup barTimingLookup(const controller::Controller& controller) {
  return [&controller](const std::string& source_id) -> base::Result<calendar::BarTiming> {
    const storage::FetcherPersistable* record = controller.LookupPersistableProto(source_id);
    if (record == nullptr) return base::Errorf("no fetcher \"{}\" is configured", source_id);
    return fetchers::BarTimingOf(*record, controller.LookupBarInterval(source_id));
  };
}

endpoints::FetcherControls fetcherControls(controller::Controller& controller) {
  return {
      .request_reload =
          [&controller](const std::string& source_id) {
            return controller.RequestReloadFetcher(source_id);
          },
      .toggle_pause =
          [&controller](const std::string& source_id) {
            return controller.TogglePauseFetcher(source_id);
          },
      .documentation = [&controller] { return controller.GenerateCompleteDocumentation(); },
  };
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "*", or origins written "http://host[:port]" or "https://host[:port]", comma-separated.
base::Result<http::OriginPolicy> readOrigins(std::string_view text) {
  http::OriginPolicy policy;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view entry = trimmed(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      policy.any = true;
      continue;
    }
    if (entry.ends_with('/')) entry.remove_suffix(1);
    const size_t scheme_end = entry.find("://");
    const std::string_view scheme = entry.substr(0, scheme_end);
    if (scheme_end == std::string_view::npos || (scheme != "http" && scheme != "https") ||
        entry.size() == scheme_end + 3 ||
        entry.find_first_of("/?#", scheme_end + 3) != std::string_view::npos) {
      return base::Errorf("{}: \"{}\" is not an origin (http://host[:port] or https://host[:port])",
                          kAllowedOriginsVariable, entry);
    }
    policy.listed.emplace_back(entry);
  }
  return policy;
}

// Open HTTP connections at most: a few thousand, and always enough descriptors left over for the
// database, the provider requests and the log.
size_t connectionCap() {
  constexpr rlim_t kMostConnections = 4096;
  constexpr rlim_t kFewestConnections = 64;
  constexpr rlim_t kDescriptorsKept = 512;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMostConnections;
  }
  const rlim_t spare = limit.rlim_cur > kDescriptorsKept ? limit.rlim_cur - kDescriptorsKept : 0;
  return static_cast<size_t>(std::clamp(spare, kFewestConnections, kMostConnections));
}

}  // namespace

base::Result<ServerEnvironment> ReadServerEnvironment() {
  ServerEnvironment environment;
  if (std::string_view address = environmentValue(kBindAddressVariable); !address.empty()) {
    environment.bind_address = std::string(address);
  }
  if (std::string_view text = environmentValue(kQueryTimeoutVariable); !text.empty()) {
    long long seconds = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc() || end != text.data() + text.size() || seconds < 0) {
      return base::Errorf("{} must be a whole number of seconds >= 0, got \"{}\"",
                          kQueryTimeoutVariable, text);
    }
    environment.query_timeout = std::chrono::seconds(seconds);
  }
  if (std::string_view text = environmentValue(kQueryConcurrencyVariable); !text.empty()) {
    int queries = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), queries);
    if (ec != std::errc() || end != text.data() + text.size() || queries < 1 || queries > 1024) {
      return base::Errorf("{} must be a whole number from 1 to 1024, got \"{}\"",
                          kQueryConcurrencyVariable, text);
    }
    environment.query_concurrency = queries;
  }
  if (std::string_view text = environmentValue(kQueryMemoryVariable); !text.empty()) {
    std::int64_t mib = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mib);
    if (ec != std::errc() || end != text.data() + text.size() || mib < 1 || mib > (1 << 20)) {
      return base::Errorf("{} must be a whole number of MiB from 1 to 1048576, got \"{}\"",
                          kQueryMemoryVariable, text);
    }
    environment.query_memory_mb = mib;
  }
  base::Result<http::OriginPolicy> origins = readOrigins(environmentValue(kAllowedOriginsVariable));
  if (!origins.ok()) return origins.error();
  environment.origins = std::move(origins).value();
  return environment;
}

std::unique_ptr<Server> Server::NewServer(const config::JSONConfig& config,
                                          storage::Storage& storage,
                                          controller::Controller& controller,
                                          ServerEnvironment environment) {
  std::unique_ptr<Server> server(
      new Server(static_cast<int>(config.HTTPPort), std::move(environment)));

  // Queries may take their budget beyond what the service's own connections hold now, with a
  // margin for those to grow; past a backstop above that, SQLite refuses to allocate at all.
  const std::int64_t query_memory_limit =
      sqlite3_memory_used() + kServiceMemoryMargin + server->environment_.query_memory_mb * kMiB;
  sqlite3_hard_heap_limit64(query_memory_limit + kMemoryBackstop);
  endpoints::EndpointDeps deps{storage.GetDatabasePath(),
                               rowKindLookup(controller),
                               server->environment_.query_timeout,
                               query_memory_limit,
                               server->environment_.query_memory_mb,
                               barTimingLookup(controller)};
  if (server->environment_.postgres_url) {
    // The queries that run at once, and as many requests of the other data endpoints.
    deps.pg = std::make_shared<storage::PgConnectionPool>(
        *server->environment_.postgres_url, 2 * server->environment_.query_concurrency);
  }
  http::Router& router = server->router_;
  router.Handle("/app/", http::StripPrefix("/app/", http::EmbeddedSpaHandler(http::GuiFiles())));
  router.Handle("/chronological/", endpoints::ChronologicalHandler(deps));
  router.Handle("/standard/", endpoints::StandardHandler(deps));
  router.Handle("/query", endpoints::SQLQueryHandler(deps));
  router.Handle("/coverage/", endpoints::CoverageHandler(deps));
  const endpoints::ControlDeps control{storage, fetcherControls(controller)};
  router.Handle("/vacuum", endpoints::VacuumHandler(control));
  router.Handle("/reload_fetcher", endpoints::FetcherReloadHandler(control));
  router.Handle("/toggle_pause_fetcher", endpoints::FetcherPauseToggleHandler(control));
  router.Handle("/get_documentation", endpoints::DocumentationHandler(control));
  router.Handle("/metrics", MetricsHandler(controller, storage, server->environment_.version));
  router.Handle("/healthz", HealthHandler(controller));
  return server;
}

Server::Server(int port, ServerEnvironment environment)
    : port_(port), environment_(std::move(environment)) {
  http::HttpServerOptions options;
  options.address = environment_.bind_address;
  options.port = static_cast<uint16_t>(port_);
  // Queries and coverage reports (a pass over a whole table) run on threads of their own:
  // however many arrive, the data endpoints, the control endpoints, the GUI and its live channel
  // are still served.
  options.max_connections = connectionCap();
  options.bounded_routes = {"/query", "/coverage/"};
  options.bounded_threads = static_cast<size_t>(environment_.query_concurrency);
  options.bounded_waiting = options.bounded_threads * kWaitingPerRunningQuery;
  // The router is complete before the first request arrives: routes are added before serving.
  http::Handler route = [this](const http::Request& req, http::ResponseWriter& w,
                               const base::ContextPtr& ctx) { router_(req, w, ctx); };
  http_ = std::make_unique<http::HttpServer>(
      std::move(options),
      http::WithCors(http::WithHostCheck(std::move(route), environment_.bind_address),
                     environment_.origins));
}

Server::~Server() = default;

base::Result<void> Server::ListenAndServe(const std::function<void()>& listening) {
  QV_RETURN_IF_ERROR(http_->Listen());
  // The port bound, which the system chose when the configuration asked for port 0.
  std::string address = appAddress(environment_.bind_address, http_->Port());
  if (log::ColorEnabled()) address = "\x1b[1m" + address + "\x1b[22m";
  log::Okf("Visit App at {}\n", address);
  if (listening) listening();
  return http_->Serve();
}

base::Result<void> Server::Shutdown(const base::Context& ctx) {
  return http_->Shutdown(ctx);
}

}  // namespace qv::server
