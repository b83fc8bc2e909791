#pragma once

#include <cstdint>

#include "base/result.h"

namespace cctz {
class time_zone;
}

namespace qv::calendar {

// New York time from the system zone database (America/New_York with its daylight-saving
// history). Instants are Unix milliseconds; "local" times are New York wall-clock milliseconds
// counted from the local 1970-01-01 00:00, and local days are their day numbers (civil_date.h).
// The zone is loaded once, on first use, and shared by every thread.

// The zone, or null when the zone database lacks it. (The database's loader answers a missing
// zone with UTC, which must never stand in for New York.)
const cctz::time_zone* NewYorkZone();

// Succeeds when the zone is loaded; otherwise an error naming it. The conversions below then
// use New York's standard offset (-05:00) all year, so callers whose answers must be right check
// this first.
base::Result<void> CheckNewYorkZone();

// New York's offset from UTC at an instant: -4 h under daylight-saving time, else -5 h.
std::int64_t NewYorkOffsetMs(std::int64_t utc_ms);

// The instant of a New York wall-clock time. A time the clocks repeat in autumn is the earlier
// instant; a time they skip in spring is read with the offset in force before the change.
std::int64_t NewYorkLocalToUtc(std::int64_t local_ms);

// The New York local day of an instant.
std::int64_t NewYorkLocalDay(std::int64_t utc_ms);

// The instant a New York local day begins.
std::int64_t NewYorkMidnight(std::int64_t local_day);

}  // namespace qv::calendar
