#pragma once

#include <cstdint>
#include <string>

#include "calendar/trading_calendar.h"

namespace qv::calendar {

// How a series lays out its bars in time.
enum class BarPeriod {
  kFixed,  // bars of a fixed length in milliseconds (seconds to hours)
  kDay,
  kWeek,  // Sunday to Saturday
  kMonth,
};

// Which end of its window an intraday bar's time names.
enum class BarStamp {
  kStart,  // Polygon: the window's start
  kEnd,    // Alpha Vantage intraday: the window's end
};

// Whose midnights begin the days, weeks and months of day-and-longer bars.
enum class DayZone { kNewYork, kUtc };

struct BarTiming {
  MarketCalendar calendar = MarketCalendar::kNyse;
  BarPeriod period = BarPeriod::kFixed;
  std::int64_t length_ms = 0;         // kFixed only: the bar's length, > 0
  BarStamp stamp = BarStamp::kStart;  // kFixed only
  // Day-and-longer bars are stamped at a midnight of this zone on some day of their period (its
  // first, or its last trading day so far); the period holding that day is the bar's.
  DayZone day_zone = DayZone::kNewYork;
  std::string interval;  // the configured name ("1Min"), for reports
};

// The hole between two consecutive stored bars a < b of one series.
struct Gap {
  std::int64_t start = 0;  // the first missing slot: a + length, or the period after a's begins
  std::int64_t end = 0;    // b
  // Bar slots between a and b whose window meets trading time: the bars a complete series holds
  // there. A hole has at least one.
  std::int64_t missing_bars = 0;
  // The trading time the missing slots cover: from `start` to b, each shifted back by one bar for
  // bars stamped at their end; from the period after a's to b's period for day-and-longer bars.
  std::int64_t trading_ms = 0;

  friend bool operator==(const Gap&, const Gap&) = default;
};

// Measures holes of a series under its calendar.
//
// Intraday slots lie one bar length apart from a (a + length, a + 2 length, ... before b), so a
// series keeps its own alignment. A slot counts when its window [t, t + length) (or
// [t - length, t) for end-stamped bars) meets trading time: a missing pre-market bar never
// counts, nor does a weekend or a holiday, and an hour bar from 09:00 does (its window holds the
// 09:30 open). Day, week and month slots are the periods strictly between a's and b's that hold
// trading time.
//
// Work grows with the days between a and b, never with the number of slots.
//
// Thread safety: immutable; any thread.
class GapMeasure {
 public:
  explicit GapMeasure(BarTiming timing);

  // The hole between consecutive stored bars a < b; missing_bars 0 when nothing is missing.
  Gap Measure(std::int64_t a, std::int64_t b) const;

  // Bars at most this far apart have no slot between them, so only pairs further apart need
  // measuring. Day bars are taken at midnight (as the providers stamp them): two bars a day apart
  // are at most 25 h apart across a daylight-saving change.
  std::int64_t CandidateDistanceMs() const;

  const BarTiming& Timing() const { return timing_; }

 private:
  Gap measureFixed(std::int64_t a, std::int64_t b) const;
  Gap measurePeriods(std::int64_t a, std::int64_t b) const;
  std::int64_t dayOf(std::int64_t ms) const;
  std::int64_t midnightOf(std::int64_t day) const;
  std::int64_t periodOf(std::int64_t ms) const;
  std::int64_t periodStart(std::int64_t period) const;

  const BarTiming timing_;
};

}  // namespace qv::calendar
