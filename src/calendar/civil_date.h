#pragma once

#include <cstdint>

namespace qv::calendar {

// Civil (proleptic Gregorian) dates, counted as days since 1970-01-01 ("day numbers"). Pure
// arithmetic: no time zone, callable from any thread.

struct CivilDate {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31

  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

inline constexpr std::int64_t kSecondMs = 1000;
inline constexpr std::int64_t kMinuteMs = 60 * kSecondMs;
inline constexpr std::int64_t kHourMs = 60 * kMinuteMs;
inline constexpr std::int64_t kDayMs = 24 * kHourMs;

// Weekdays as Weekday numbers them.
inline constexpr int kSunday = 0;
inline constexpr int kMonday = 1;
inline constexpr int kThursday = 4;
inline constexpr int kFriday = 5;
inline constexpr int kSaturday = 6;

// a / b rounded toward negative infinity; b > 0.
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0)) ? q - 1 : q;
}

std::int64_t DaysFromCivil(CivilDate date);
CivilDate CivilFromDays(std::int64_t days);
int Weekday(std::int64_t days);  // 0 = Sunday .. 6 = Saturday
int DaysInMonth(int year, int month);

// The day of the n-th (1-based) `weekday` of a month; n = -1 is the last one.
std::int64_t NthWeekday(int year, int month, int weekday, int n);
// Easter Sunday of a Gregorian year (the anonymous Gregorian computus).
std::int64_t EasterSunday(int year);

}  // namespace qv::calendar
