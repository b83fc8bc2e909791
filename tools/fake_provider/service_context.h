#pragma once

#include <cstdint>
#include <string>

#include "fake_provider/synthetic_universe.h"

namespace qv::fake {

// What the provider handlers share. Immutable once serving starts, so any thread may read it.
struct ServiceContext {
  SyntheticUniverse universe;
  std::string next_url_base;  // "scheme://host[:port]" put in front of every next_url
  std::string polygon_key;
  std::string alphavantage_key;
  int page_limit_max = 1000;
  std::string csv_line_ending;  // forced on every CSV answer; empty = each endpoint's own
};

// The current time in Unix milliseconds.
std::int64_t NowMs();

}  // namespace qv::fake
