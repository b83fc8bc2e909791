#pragma once

// The fake's calendar is the service's own (src/calendar/): civil dates, New York time with its
// daylight-saving rules from the zone database, and the exchange's trading days. Times are Unix
// milliseconds; "local days" count days since 1970-01-01 in New York wall time.

#include <cstdint>

#include "calendar/civil_date.h"
#include "calendar/new_york_clock.h"
#include "calendar/nyse_calendar.h"

namespace qv::fake {

using calendar::CivilDate;
using calendar::CivilFromDays;
using calendar::DaysFromCivil;
using calendar::DaysInMonth;
using calendar::kDayMs;
using calendar::kHourMs;
using calendar::kMinuteMs;
using calendar::kSecondMs;
using calendar::NewYorkLocalDay;
using calendar::NewYorkLocalToUtc;
using calendar::NewYorkMidnight;
using calendar::NewYorkOffsetMs;
using calendar::Weekday;

// True when the New York exchanges trade on that local day.
inline bool IsTradingDay(std::int64_t local_day) {
  return calendar::IsNyseTradingDay(local_day);
}

}  // namespace qv::fake
