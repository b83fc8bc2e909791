#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "fake_provider/synthetic_universe.h"

namespace qv::fake {

// What the provider handlers share. Immutable once serving starts (the switch it points to
// excepted, which is atomic), so any thread may read it.
struct ServiceContext {
  SyntheticUniverse universe;
  std::string next_url_base;  // "scheme://host[:port]" put in front of every next_url
  std::string polygon_key;
  std::string alphavantage_key;
  int page_limit_max = 1000;
  std::string csv_line_ending;  // forced on every CSV answer; empty = each endpoint's own
  // True: a bar still open is served with its values so far (never null while serving).
  std::shared_ptr<const std::atomic<bool>> partial_open_bars =
      std::make_shared<const std::atomic<bool>>(false);
};

// The current time in Unix milliseconds.
std::int64_t NowMs();

}  // namespace qv::fake
