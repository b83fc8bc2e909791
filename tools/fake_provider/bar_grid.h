#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::fake {

enum class Timespan { kSecond, kMinute, kHour, kDay, kWeek, kMonth, kQuarter, kYear };

// "second" .. "year", as the aggregates path spells them.
std::optional<Timespan> ParseTimespan(std::string_view text);

// Calendar days (and the weeks, months and years built from them) start at midnight in one
// zone: New York for most markets, UTC for forex.
enum class DayZone { kNewYork, kUtc };

// The windows of one bar size, numbered along a grid. Sub-day windows are aligned to multiples of
// their length since the Unix epoch. Day and longer windows start at local midnight (weeks on
// Sunday, months on the 1st, quarters in January/April/July/October, years in January); with a
// multiplier above 1 the grid is anchored at the first window starting at or after `anchor_ms`,
// so that a walk continued from any window start sees the same windows.
class BarGrid {
 public:
  BarGrid(Timespan span, int multiplier, DayZone zone, std::int64_t anchor_ms);

  std::int64_t IndexAtOrAfter(std::int64_t t) const;   // first window starting at or after t
  std::int64_t IndexAtOrBefore(std::int64_t t) const;  // last window starting at or before t
  std::int64_t Start(std::int64_t index) const;
  std::int64_t End(std::int64_t index) const { return Start(index + 1); }

 private:
  enum class Unit { kMillis, kDay, kWeek, kMonth };

  std::int64_t unitContaining(std::int64_t t) const;  // the unit whose start is <= t
  std::int64_t unitStart(std::int64_t unit) const;
  std::int64_t alignUp(std::int64_t unit) const;  // to the first aligned unit >= unit
  static std::int64_t floorDiv(std::int64_t a, std::int64_t b);

  Unit unit_;
  std::int64_t unit_ms_ = 0;  // for kMillis
  std::int64_t alignment_ = 1;
  std::int64_t step_ = 1;  // units per window
  DayZone zone_;
  std::int64_t anchor_unit_ = 0;
};

}  // namespace qv::fake
