/*
 * Counts the bar slots missing between two stored bars and the trading time they cover.
 * Fixed-length bars go through measureFixed, which turns each trading span into a range of slot
 * indexes; day, week and month bars go through measurePeriods, which maps instants to period
 * indexes with dayOf and periodOf and back with periodStart and midnightOf, the day zone choosing
 * UTC or New York midnights. Both walk ForEachTradingSpan once over the hole and keep
 * last_counted, so a slot met by two spans counts once.
 */
#include "calendar/gap_measure.h"

#include <algorithm>
#include <utility>

#include "calendar/civil_date.h"
#include "calendar/new_york_clock.h"

namespace qv::calendar {
namespace {

// Rounds up for b > 0: ceilDiv(-3, 2) = -FloorDiv(3, 2) = -1.
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) {
  return -FloorDiv(-a, b);
}

// Day numbers of weeks: week 1 begins on day 3, Sunday 1970-01-04.
constexpr std::int64_t kWeekShift = 4;

}  // namespace

GapMeasure::GapMeasure(BarTiming timing) : timing_(std::move(timing)) {}

std::int64_t GapMeasure::CandidateDistanceMs() const {
  switch (timing_.period) {
    case BarPeriod::kFixed:
      return timing_.length_ms;
    case BarPeriod::kDay:
      return kDayMs + kHourMs;
    case BarPeriod::kWeek:
      // A week lies wholly between two bars only when they are more than its length apart.
      return 7 * kDayMs - kHourMs;
    case BarPeriod::kMonth:
      return 28 * kDayMs - kHourMs;
  }
  return 0;
}

Gap GapMeasure::Measure(std::int64_t a, std::int64_t b) const {
  return timing_.period == BarPeriod::kFixed ? measureFixed(a, b) : measurePeriods(a, b);
}

Gap GapMeasure::measureFixed(std::int64_t a, std::int64_t b) const {
  const std::int64_t length = timing_.length_ms;
  // Window k (slot a + k length) begins at a + k length - shift.
  const std::int64_t shift = timing_.stamp == BarStamp::kEnd ? length : 0;
  Gap gap{a + length, b, 0, 0};
  if (b - a <= length) return gap;
  // With 1-minute bars, a = 0 and b = 300000: slots = 5 − 1 = 4, the slots at 1 to 4 minutes; on a
  // continuous calendar the span [60000, 300000) gives first 1 and last 4, so 4 missing bars and
  // 240000 trading ms.
  const std::int64_t slots = ceilDiv(b - a, length) - 1;  // a + k length < b for k = 1..slots
  const std::int64_t measured_end = b - shift;
  std::int64_t last_counted = 0;
  ForEachTradingSpan(
      timing_.calendar, a + length - shift, a + slots * length - shift + length,
      [&](TradingSpan span) {
        // Window k meets [open, close) when open - length < a + k length - shift < close.
        const std::int64_t first =
            std::max(last_counted + 1, FloorDiv(span.open - a + shift, length));
        const std::int64_t last = std::min(slots, ceilDiv(span.close - a + shift, length) - 1);
        if (last >= first) {
          gap.missing_bars += last - first + 1;
          last_counted = last;
        }
        // The visited range reaches the end of the last slot's window, which can lie past b −
        // shift, so trading time is cut there.
        gap.trading_ms += std::max<std::int64_t>(0, std::min(span.close, measured_end) - span.open);
      });
  return gap;
}

Gap GapMeasure::measurePeriods(std::int64_t a, std::int64_t b) const {
  const std::int64_t first_period = periodOf(a);
  const std::int64_t b_period = periodOf(b);
  Gap gap{midnightOf(periodStart(first_period + 1)), b, 0, 0};
  // b in a's period or the next one leaves no period between them.
  if (b_period - first_period <= 1) return gap;
  std::int64_t last_counted = first_period;
  ForEachTradingSpan(timing_.calendar, gap.start, midnightOf(periodStart(b_period)),
                     [&](TradingSpan span) {
                       const std::int64_t first = std::max(last_counted + 1, periodOf(span.open));
                       // close is exclusive: a span ending exactly at a midnight does not reach
                       // the next period.
                       const std::int64_t last = periodOf(span.close - 1);
                       if (last >= first) {
                         gap.missing_bars += last - first + 1;
                         last_counted = last;
                       }
                       gap.trading_ms += span.close - span.open;
                     });
  return gap;
}

std::int64_t GapMeasure::dayOf(std::int64_t ms) const {
  return timing_.day_zone == DayZone::kUtc ? FloorDiv(ms, kDayMs) : NewYorkLocalDay(ms);
}

std::int64_t GapMeasure::midnightOf(std::int64_t day) const {
  return timing_.day_zone == DayZone::kUtc ? day * kDayMs : NewYorkMidnight(day);
}

std::int64_t GapMeasure::periodOf(std::int64_t ms) const {
  const std::int64_t day = dayOf(ms);
  switch (timing_.period) {
    case BarPeriod::kWeek:
      return FloorDiv(day + kWeekShift, 7);
    case BarPeriod::kMonth: {
      const CivilDate date = CivilFromDays(day);
      // 1970-03 gives 1970 × 12 + 2 = 23642; periodStart maps it back to the day number of
      // 1970-03-01.
      return std::int64_t{date.year} * 12 + (date.month - 1);
    }
    default:
      return day;
  }
}

std::int64_t GapMeasure::periodStart(std::int64_t period) const {
  switch (timing_.period) {
    case BarPeriod::kWeek:
      return period * 7 - kWeekShift;
    case BarPeriod::kMonth: {
      const std::int64_t year = FloorDiv(period, 12);
      return DaysFromCivil({static_cast<int>(year), static_cast<int>(period - year * 12) + 1, 1});
    }
    default:
      return period;
  }
}

}  // namespace qv::calendar
