#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace qv::calendar {

// When a market trades. Times are Unix milliseconds.
enum class MarketCalendar {
  kNyse,        // US stocks, options and indices: the exchange's regular sessions (nyse_calendar.h)
  kContinuous,  // crypto: every moment
  kForex,       // the weekly session, Sunday 17:00 to Friday 17:00 New York time
};

// "nyse", "continuous", "forex".
std::string_view CalendarName(MarketCalendar calendar);

// A stretch of trading time [open, close), Unix ms.
struct TradingSpan {
  std::int64_t open = 0;
  std::int64_t close = 0;

  friend bool operator==(const TradingSpan&, const TradingSpan&) = default;
};

// Calls `visit` with the trading time inside [from, to), one span per session clipped to the
// range, in time order; spans neither overlap nor touch. Nothing for an empty range. Work grows
// with the number of days in the range, not with its length in milliseconds.
void ForEachTradingSpan(MarketCalendar calendar, std::int64_t from, std::int64_t to,
                        const std::function<void(TradingSpan)>& visit);

// The trading time inside [from, to), in milliseconds; 0 for an empty range.
std::int64_t TradingMs(MarketCalendar calendar, std::int64_t from, std::int64_t to);

// The NYSE regular session of a New York local day; nothing when the exchange is closed.
std::optional<TradingSpan> NyseSession(std::int64_t local_day);

}  // namespace qv::calendar
