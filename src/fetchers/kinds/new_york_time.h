#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "storage/persistable.h"

namespace qv::fetchers {

// Converts an Alpha Vantage bar time, a New York wall-clock time without a zone, to Unix
// milliseconds (UTC), using America/New_York from the system zone database with its
// daylight-saving history.
//
// Layouts, exactly: "YYYY-MM-DD HH:MM:SS" (intraday bars) or "YYYY-MM-DD" (daily, weekly and
// monthly bars; the value is that day's midnight in New York, the instant Polygon stamps its daily
// bars with). Every field must be in range: month 1-12, a day that exists in that month (leap
// years included), hour 0-23, minute and second 0-59. Anything else, including blanks around the
// text or fractional seconds, is an error whose message quotes the text.
//
// Wall times around a daylight-saving change are read with the offset in force just before it:
//   - a time the clocks repeat in autumn (2024-11-03 01:30:00 happens at -04:00 and at -05:00)
//     is the earlier instant, the daylight-saving one: 05:30 UTC;
//   - a time the clocks skip in spring (2024-03-10 02:30:00 never happens) is read as standard
//     time, -05:00: 07:30 UTC, the same instant as 03:30:00 daylight-saving time.
//
// The zone is loaded once, on first use, and shared by all threads; if it cannot be loaded every
// call returns an error (there is no fallback to UTC). Thread-safe.
base::Result<std::int64_t> NewYorkTimeToUnixMillis(std::string_view text);

enum class CalendarPeriod { kWeek, kMonth };

// The week (Monday to Sunday) or the month holding the New York date `text`, read as
// NewYorkTimeToUnixMillis reads it, from the New York midnight that begins it to the one that
// begins the next. Errors as NewYorkTimeToUnixMillis.
base::Result<storage::TimeSpan> NewYorkCalendarPeriod(std::string_view text, CalendarPeriod period);

}  // namespace qv::fetchers
