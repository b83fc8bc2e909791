#pragma once

#include <cstdint>

namespace qv::fake {

// Civil (proleptic Gregorian) dates and the New York exchange calendar. Times are Unix
// milliseconds; "local days" count days since 1970-01-01 in New York wall time.

struct CivilDate {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
};

std::int64_t DaysFromCivil(CivilDate date);
CivilDate CivilFromDays(std::int64_t days);
int Weekday(std::int64_t days);  // 0 = Sunday .. 6 = Saturday
int DaysInMonth(int year, int month);

inline constexpr std::int64_t kSecondMs = 1000;
inline constexpr std::int64_t kMinuteMs = 60 * kSecondMs;
inline constexpr std::int64_t kHourMs = 60 * kMinuteMs;
inline constexpr std::int64_t kDayMs = 24 * kHourMs;

// New York's offset from UTC at a UTC instant: -4 h under daylight saving time, else -5 h.
std::int64_t NewYorkOffsetMs(std::int64_t utc_ms);
// The UTC instant of a New York wall-clock time given as ms since the local epoch.
std::int64_t NewYorkLocalToUtc(std::int64_t local_ms);
std::int64_t NewYorkLocalDay(std::int64_t utc_ms);
// The UTC instant of a local day's midnight in New York.
std::int64_t NewYorkMidnight(std::int64_t local_day);

// True when the New York exchanges trade on that local day (weekdays that are not exchange
// holidays: New Year, Martin Luther King, Presidents, Good Friday, Memorial, Juneteenth,
// Independence, Labor, Thanksgiving, Christmas).
bool IsTradingDay(std::int64_t local_day);

}  // namespace qv::fake
