#pragma once

#include <cstdint>

#include "calendar/civil_date.h"

namespace qv::calendar {

// The New York Stock Exchange's calendar, as the exchange's rules rather than a list of dates, on
// New York local days (new_york_clock.h). It holds for stocks, options and indices alike.
//
// Closed: Saturdays, Sundays, New Year's Day, Martin Luther King Jr. Day (from 1998),
// Washington's Birthday, Good Friday, Memorial Day, Juneteenth (from 2022), Independence Day,
// Labor Day, Thanksgiving Day and Christmas Day. A fixed-date holiday on a Saturday is observed
// the Friday before and one on a Sunday the Monday after, except New Year's Day on a Saturday,
// which closes no day (the Friday ends the old year's books). The one-off closures since 2001 are
// closed too: 2001-09-11 to 09-14 (the attacks), national days of mourning (2004-06-11,
// 2007-01-02, 2018-12-05, 2025-01-09) and Hurricane Sandy (2012-10-29 and 30).
//
// The regular session runs 09:30-16:00 New York time. It closes at 13:00 on the day before
// Independence Day and on Christmas Eve when either is a weekday the exchange trades, and on the
// day after Thanksgiving. Pre-market and after-hours trading is not part of the session.
//
// Pure apart from a per-thread memo of the last year asked about; callable from any thread.

inline constexpr std::int64_t kNyseOpenMs = 9 * kHourMs + 30 * kMinuteMs;  // after midnight
inline constexpr std::int64_t kNyseCloseMs = 16 * kHourMs;
inline constexpr std::int64_t kNyseEarlyCloseMs = 13 * kHourMs;

bool IsNyseTradingDay(std::int64_t local_day);

// Whether the session of a trading day ends at 13:00. False for a day that does not trade.
bool IsNyseEarlyClose(std::int64_t local_day);

}  // namespace qv::calendar
