/*
 * Maps bar windows to integer indexes. The constructor reduces a timespan to a counting unit
 * (milliseconds, days, weeks or months) plus an alignment, then picks the anchor unit.
 * unitContaining and unitStart convert between instants and units in the chosen day zone, and
 * Start and the index lookups step from anchor_unit_ by step_ units per window.
 */
#include "fake_provider/bar_grid.h"

#include "fake_provider/market_calendar.h"

namespace qv::fake {

std::optional<Timespan> ParseTimespan(std::string_view text) {
  if (text == "second") return Timespan::kSecond;
  if (text == "minute") return Timespan::kMinute;
  if (text == "hour") return Timespan::kHour;
  if (text == "day") return Timespan::kDay;
  if (text == "week") return Timespan::kWeek;
  if (text == "month") return Timespan::kMonth;
  if (text == "quarter") return Timespan::kQuarter;
  if (text == "year") return Timespan::kYear;
  return std::nullopt;
}

BarGrid::BarGrid(Timespan span, int multiplier, DayZone zone, std::int64_t anchor_ms)
    : zone_(zone) {
  // A multiplier below 1 counts as 1, so step_ is never zero and the floor divisions below never
  // divide by zero.
  std::int64_t mult = multiplier < 1 ? 1 : multiplier;
  switch (span) {
    case Timespan::kSecond:
      unit_ = Unit::kMillis;
      unit_ms_ = kSecondMs;
      break;
    case Timespan::kMinute:
      unit_ = Unit::kMillis;
      unit_ms_ = kMinuteMs;
      break;
    case Timespan::kHour:
      unit_ = Unit::kMillis;
      unit_ms_ = kHourMs;
      break;
    case Timespan::kDay:
      unit_ = Unit::kDay;
      break;
    case Timespan::kWeek:
      unit_ = Unit::kWeek;
      break;
    case Timespan::kMonth:
      unit_ = Unit::kMonth;
      break;
    case Timespan::kQuarter:
      unit_ = Unit::kMonth;
      alignment_ = 3;
      break;
    case Timespan::kYear:
      unit_ = Unit::kMonth;
      alignment_ = 12;
      break;
  }
  // Quarters and years are months aligned to 3 or 12, so a 2-quarter grid steps 6 months at a
  // time.
  step_ = mult * alignment_;
  if (unit_ == Unit::kMillis) {
    anchor_unit_ = 0;  // epoch-aligned windows of `mult` units
  } else {
    std::int64_t unit = alignUp(unitContaining(anchor_ms));
    // An anchor inside a unit moves on to the next aligned unit, so the first window starts at or
    // after anchor_ms; e.g. quarters with a mid-January anchor give unit Y*12+0, whose start is
    // earlier, so it becomes April's Y*12+3.
    if (unitStart(unit) < anchor_ms) unit = alignUp(unit + 1);
    anchor_unit_ = unit;
  }
}

std::int64_t BarGrid::floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Rounds toward negative infinity, unlike C++ division: floorDiv(-1, 7) is -1 where -1/7 is 0,
  // so instants before the epoch land in the right unit.
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

std::int64_t BarGrid::alignUp(std::int64_t unit) const {
  return floorDiv(unit + alignment_ - 1, alignment_) * alignment_;
}

std::int64_t BarGrid::unitContaining(std::int64_t t) const {
  if (unit_ == Unit::kMillis) return floorDiv(t, unit_ms_);
  std::int64_t day = zone_ == DayZone::kUtc ? floorDiv(t, kDayMs) : NewYorkLocalDay(t);
  switch (unit_) {
    case Unit::kMillis:
      break;
    case Unit::kDay:
      return day;
    case Unit::kWeek:
      // Shifting by 4 gives week w the days 7w-4 through 7w+2; unitStart undoes this with unit * 7
      // - 4.
      return floorDiv(day + 4, 7);  // weeks start on Sunday; day -4 was one
    case Unit::kMonth: {
      CivilDate date = CivilFromDays(day);
      return static_cast<std::int64_t>(date.year) * 12 + (date.month - 1);
    }
  }
  return 0;
}

std::int64_t BarGrid::unitStart(std::int64_t unit) const {
  std::int64_t day = 0;
  switch (unit_) {
    case Unit::kMillis:
      return unit * unit_ms_;
    case Unit::kDay:
      day = unit;
      break;
    case Unit::kWeek:
      day = unit * 7 - 4;
      break;
    case Unit::kMonth:
      // Undoes the Y*12 + (month-1) numbering: unit Y*12+2 splits into year Y and month 3, day 1.
      day = DaysFromCivil({static_cast<int>(floorDiv(unit, 12)),
                           static_cast<int>(unit - floorDiv(unit, 12) * 12) + 1, 1});
      break;
  }
  // Day-based units begin at the zone's midnight: plain multiplication for UTC, NewYorkMidnight
  // for New York.
  return zone_ == DayZone::kUtc ? day * kDayMs : NewYorkMidnight(day);
}

std::int64_t BarGrid::Start(std::int64_t index) const {
  return unitStart(anchor_unit_ + index * step_);
}

std::int64_t BarGrid::IndexAtOrBefore(std::int64_t t) const {
  // Flooring maps an instant inside a window to that window; instants before the anchor give
  // negative indexes.
  return floorDiv(unitContaining(t) - anchor_unit_, step_);
}

std::int64_t BarGrid::IndexAtOrAfter(std::int64_t t) const {
  std::int64_t index = IndexAtOrBefore(t);
  // Only a t strictly inside a window moves on to the next index; a t on a window start returns
  // that window.
  return Start(index) < t ? index + 1 : index;
}

}  // namespace qv::fake
