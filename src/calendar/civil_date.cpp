/*
 * Converts between civil dates and day numbers in both directions and derives weekdays, month
 * lengths, n-th weekdays and Easter Sunday from them; NthWeekday and EasterSunday build on
 * DaysFromCivil and Weekday, so a change to the numbering reaches both.
 */
#include "calendar/civil_date.h"

namespace qv::calendar {

// Howard Hinnant's days_from_civil / civil_from_days: eras of 400 years, years starting in March
// so that the leap day ends the year.
std::int64_t DaysFromCivil(CivilDate date) {
  const std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (date.month + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + date.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01: y = 1969, era 4, yoe 369, mp 10, doy 306, doe 135080, and 4 × 146097 + 135080
  // − 719468 = 0.
  return era * 146097 + doe - 719468;
}

CivilDate CivilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = FloorDiv(days, 146097);
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
  return {year, month, day};
}

// The remainder of a negative day number is negative (−6..6), so adding 11 rather than 4 keeps the
// sum positive: day −1 gives (−1 + 11) % 7 = 3, Wednesday 1969-12-31.
int Weekday(std::int64_t days) {
  // 1970-01-01 was a Thursday.
  return static_cast<int>(((days % 7) + 11) % 7);
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::int64_t NthWeekday(int year, int month, int weekday, int n) {
  if (n > 0) {
    const std::int64_t first = DaysFromCivil({year, month, 1});
    const int shift = (weekday - Weekday(first) + 7) % 7;
    return first + shift + 7 * (n - 1);
  }
  // Any n not above 0 takes the last such weekday, stepping back 0 to 6 days from the month's last
  // day.
  const std::int64_t last = DaysFromCivil({year, month, DaysInMonth(year, month)});
  const int shift = (Weekday(last) - weekday + 7) % 7;
  return last - shift;
}

std::int64_t EasterSunday(int year) {
  const int a = year % 19, b = year / 100, c = year % 100, d = b / 4, e = b % 4;
  const int f = (b + 8) / 25, g = (b - f + 1) / 3, h = (19 * a + b - d - g + 15) % 30;
  const int i = c / 4, k = c % 4, l = (32 + 2 * e + 2 * i - h - k) % 7;
  const int m = (a + 11 * h + 22 * l) / 451;
  const int month = (h + l - 7 * m + 114) / 31;
  const int day = (h + l - 7 * m + 114) % 31 + 1;
  // For 2024: a = 10, h = 4, l = 5, m = 0, so month = 123 / 31 = 3 and day = 123 % 31 + 1 = 31,
  // March 31.
  return DaysFromCivil({year, month, day});
}

}  // namespace qv::calendar
