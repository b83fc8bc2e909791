#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "server/http/handler.h"

namespace qv::storage {
class Storage;
}
namespace qv::controller {
class Controller;
struct RuntimeStatus;
struct ServiceHealth;
}  // namespace qv::controller

namespace qv::server {

// Everything one scrape reports besides the process-wide counters, gathered without waiting for
// the controller's loop.
struct MetricsInputs {
  std::string version;
  std::chrono::nanoseconds uptime{0};
  std::shared_ptr<const controller::RuntimeStatus> status;  // null before the first
  bool healthy = true;
  std::int64_t write_queue_length = 0;
  std::int64_t write_queue_capacity = 0;
  std::int64_t database_bytes = 0;  // the main file
  std::int64_t wal_bytes = 0;       // its write-ahead log
};

// The metrics in the Prometheus text exposition format: the inputs, and the fetcher, lane and
// writer counters of the process (fetchers as listed in the status).
std::string RenderMetrics(const MetricsInputs& inputs);

// GET "/metrics": the metrics above.
http::Handler MetricsHandler(controller::Controller& controller, storage::Storage& storage,
                             std::string version);
// GET "/healthz": 200 "ok" while the service does its work, else 503 with the reason.
http::Handler HealthHandler(controller::Controller& controller);

}  // namespace qv::server
