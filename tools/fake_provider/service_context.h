#pragma once

#include <cstdint>
#include <string>

#include "fake_provider/synthetic_universe.h"

namespace qv::fake {

// What the provider handlers share. Immutable once serving starts, so any thread may read it.
struct ServiceContext {
  SyntheticUniverse universe;
  std::string base_url;  // "http://127.0.0.1:<port>", the host put into next_url
  std::string polygon_key;
  std::string alphavantage_key;
  int page_limit_max = 1000;
};

// The current time in Unix milliseconds.
std::int64_t NowMs();

}  // namespace qv::fake
