#pragma once

#include <chrono>
#include <string>

namespace qv::controller {
class Controller;
}

namespace qv::endpoints {

// What the data and SQL endpoints need, given once when their handlers are built.
struct EndpointDeps {
  std::string db_path;  // the database file the export library opens read-only
  // Must outlive every handler built with it; its lookups are safe from any thread.
  const controller::Controller& controller;
  // A query running longer is stopped and answered 504 (or cut off once bytes went out).
  // 0: no limit.
  std::chrono::seconds query_timeout{0};
};

}  // namespace qv::endpoints
