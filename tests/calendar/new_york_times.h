#pragma once

#include <cstdint>

#include "calendar/civil_date.h"
#include "calendar/new_york_clock.h"

namespace qv::calendar::testing {

// The instant of a New York wall-clock time.
inline std::int64_t NewYorkTime(CivilDate date, int hour = 0, int minute = 0) {
  return NewYorkLocalToUtc(DaysFromCivil(date) * kDayMs + hour * kHourMs + minute * kMinuteMs);
}

}  // namespace qv::calendar::testing
