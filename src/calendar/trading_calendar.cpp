/*
 * Produces the trading spans of a range for each market calendar: ForEachTradingSpan picks a
 * per-calendar generator, each builds whole sessions on New York local days and hands them through
 * visitClipped, which trims them to the range and drops any left empty. TradingMs sums what it is
 * given.
 */
#include "calendar/trading_calendar.h"

#include <algorithm>

#include "calendar/civil_date.h"
#include "calendar/new_york_clock.h"
#include "calendar/nyse_calendar.h"

namespace qv::calendar {
namespace {

constexpr std::int64_t kForexOpenMs = 17 * kHourMs;  // on Sunday; the week closes Friday then

// `span` clipped to [from, to), passed on when anything is left.
void visitClipped(TradingSpan span, std::int64_t from, std::int64_t to,
                  const std::function<void(TradingSpan)>& visit) {
  span.open = std::max(span.open, from);
  span.close = std::min(span.close, to);
  if (span.open < span.close) visit(span);
}

void nyseSpans(std::int64_t from, std::int64_t to, const std::function<void(TradingSpan)>& visit) {
  // to is exclusive, so a range ending exactly at a local midnight does not visit the day that
  // midnight begins.
  const std::int64_t last_day = NewYorkLocalDay(to - 1);
  for (std::int64_t day = NewYorkLocalDay(from); day <= last_day; ++day) {
    if (const std::optional<TradingSpan> session = NyseSession(day)) {
      visitClipped(*session, from, to, visit);
    }
  }
}

void forexSpans(std::int64_t from, std::int64_t to, const std::function<void(TradingSpan)>& visit) {
  // The week's session that may hold `from` opened on the Sunday on or before its day.
  const std::int64_t day = NewYorkLocalDay(from);
  // The first week can end before from; visitClipped then drops it. The loop stops at the first
  // week opening at or after to.
  for (std::int64_t sunday = day - Weekday(day);; sunday += 7) {
    // Each end is converted on its own, so a week across a daylight-saving change keeps its true
    // length.
    const TradingSpan week{NewYorkLocalToUtc(sunday * kDayMs + kForexOpenMs),
                           NewYorkLocalToUtc((sunday + 5) * kDayMs + kForexOpenMs)};
    if (week.open >= to) break;
    visitClipped(week, from, to, visit);
  }
}

}  // namespace

std::string_view CalendarName(MarketCalendar calendar) {
  switch (calendar) {
    case MarketCalendar::kNyse:
      return "nyse";
    case MarketCalendar::kContinuous:
      return "continuous";
    case MarketCalendar::kForex:
      return "forex";
  }
  return "";
}

std::optional<TradingSpan> NyseSession(std::int64_t local_day) {
  if (!IsNyseTradingDay(local_day)) return std::nullopt;
  // A local midnight, not an instant; open and close are converted to UTC separately.
  const std::int64_t midnight = local_day * kDayMs;
  const std::int64_t close = IsNyseEarlyClose(local_day) ? kNyseEarlyCloseMs : kNyseCloseMs;
  return TradingSpan{NewYorkLocalToUtc(midnight + kNyseOpenMs),
                     NewYorkLocalToUtc(midnight + close)};
}

void ForEachTradingSpan(MarketCalendar calendar, std::int64_t from, std::int64_t to,
                        const std::function<void(TradingSpan)>& visit) {
  // An empty or reversed range never calls visit; the continuous case would otherwise pass on a
  // span with open at or after close.
  if (from >= to) return;
  switch (calendar) {
    case MarketCalendar::kNyse:
      return nyseSpans(from, to, visit);
    case MarketCalendar::kForex:
      return forexSpans(from, to, visit);
    case MarketCalendar::kContinuous:
      return visit({from, to});
  }
}

std::int64_t TradingMs(MarketCalendar calendar, std::int64_t from, std::int64_t to) {
  std::int64_t total = 0;
  ForEachTradingSpan(calendar, from, to,
                     [&total](TradingSpan span) { total += span.close - span.open; });
  return total;
}

}  // namespace qv::calendar
