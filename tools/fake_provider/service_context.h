#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "fake_provider/bar_drops.h"
#include "fake_provider/synthetic_universe.h"

namespace qv::fake {

// What tests may change while the fake serves. Any thread may read or change it.
struct LiveSwitches {
  // True: a bar still open is served with its values so far.
  std::atomic<bool> partial_open_bars{false};
  // Added to the real clock: the fake serves data as it would at that other time.
  std::atomic<std::int64_t> clock_offset_ms{0};
  // Bars left out of the series (the drop_bars fault).
  BarDrops dropped_bars;

  // The fake's current time, Unix milliseconds.
  std::int64_t Now() const;
};

// What the provider handlers share. Immutable once serving starts (the switches it points to
// excepted, which are atomic), so any thread may read it.
struct ServiceContext {
  SyntheticUniverse universe;
  std::string next_url_base;  // "scheme://host[:port]" put in front of every next_url
  std::string polygon_key;
  std::string alphavantage_key;
  int page_limit_max = 1000;
  std::string csv_line_ending;  // forced on every CSV answer; empty = each endpoint's own
  // Never null while serving.
  std::shared_ptr<const LiveSwitches> live = std::make_shared<const LiveSwitches>();
};

}  // namespace qv::fake
