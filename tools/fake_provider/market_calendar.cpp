/*
 * Converts between civil dates and day numbers counted from 1970-01-01, converts between UTC and
 * New York wall time, and decides which days the exchange trades. The date conversions use a year
 * that starts in March. The weekday, daylight-time and holiday tests all build on those
 * conversions. A trading day is a weekday that matches none of the holiday rules in IsTradingDay.
 */
#include "fake_provider/market_calendar.h"

namespace qv::fake {
namespace {

// Divides rounding toward negative infinity, so negative times map to earlier days: floorDiv(-1,
// 7) is -1, where plain division gives 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The day of the n-th (1-based) given weekday of a month; n = -1 means the last one.
std::int64_t nthWeekday(int year, int month, int weekday, int n) {
  if (n > 0) {
    std::int64_t first = DaysFromCivil({year, month, 1});
    // Counts days forward from the 1st to the wanted weekday (0 is Sunday). For the second Sunday
    // of March 2024, March 1 is a Friday (5), so shift is (0 - 5 + 7) % 7 = 2, giving March 3, and
    // the extra 7 gives March 10.
    int shift = (weekday - Weekday(first) + 7) % 7;
    return first + shift + 7 * (n - 1);
  }
  std::int64_t last = DaysFromCivil({year, month, DaysInMonth(year, month)});
  // Counts days back from the month's last day to the wanted weekday.
  int shift = (Weekday(last) - weekday + 7) % 7;
  return last - shift;
}

// Computes Gregorian Easter by integer arithmetic. For 2024, h = 4 and l = 5 give month 123 / 31 =
// 3 and day 123 % 31 + 1 = 31, which is March 31.
std::int64_t easterSunday(int year) {
  int a = year % 19, b = year / 100, c = year % 100, d = b / 4, e = b % 4;
  int f = (b + 8) / 25, g = (b - f + 1) / 3, h = (19 * a + b - d - g + 15) % 30;
  int i = c / 4, k = c % 4, l = (32 + 2 * e + 2 * i - h - k) % 7;
  int m = (a + 11 * h + 22 * l) / 451;
  int month = (h + l - 7 * m + 114) / 31;
  int day = (h + l - 7 * m + 114) % 31 + 1;
  return DaysFromCivil({year, month, day});
}

// A fixed-date holiday falling on a weekend is observed on the Friday before or Monday after.
// New Year's Day on a Saturday is not moved back into the old year.
bool isObservedFixedHoliday(std::int64_t day, int year, int month, int dom, bool move_back) {
  std::int64_t date = DaysFromCivil({year, month, dom});
  int wd = Weekday(date);
  if (wd == 6) return move_back && day == date - 1;
  if (wd == 0) return day == date + 1;
  return day == date;
}

bool isDaylightTime(std::int64_t utc_ms) {
  int year = CivilFromDays(floorDiv(utc_ms, kDayMs)).year;
  std::int64_t start_day, end_day;
  if (year >= 2007) {
    start_day = nthWeekday(year, 3, 0, 2);
    end_day = nthWeekday(year, 11, 0, 1);
  } else {
    start_day = nthWeekday(year, 4, 0, 1);
    end_day = nthWeekday(year, 10, 0, -1);
  }
  // Changes happen at 02:00 local: 07:00 UTC in spring, 06:00 UTC in autumn.
  std::int64_t start = start_day * kDayMs + 7 * kHourMs;
  std::int64_t end = end_day * kDayMs + 6 * kHourMs;
  return utc_ms >= start && utc_ms < end;
}

}  // namespace

std::int64_t DaysFromCivil(CivilDate date) {
  // Counting from March puts the leap day at the end of the year, and mp 0 is March. For
  // 1970-01-01 the era and day-of-era sum to 719468, which the final subtraction turns into 0.
  std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  std::int64_t era = floorDiv(y, 400);
  std::int64_t yoe = y - era * 400;
  std::int64_t mp = (date.month + 9) % 12;
  std::int64_t doy = (153 * mp + 2) / 5 + date.day - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate CivilFromDays(std::int64_t days) {
  days += 719468;
  std::int64_t era = floorDiv(days, 146097);
  std::int64_t doe = days - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
  return {year, month, day};
}

int Weekday(std::int64_t days) {
  // Day 0 (1970-01-01) was a Thursday, so the shift of 4 gives 0 = Sunday through 6 = Saturday. It
  // is written as +11 so that negative remainders from negative days still end up in 0..6.
  return static_cast<int>(((days % 7) + 11) % 7);
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::int64_t NewYorkOffsetMs(std::int64_t utc_ms) {
  return isDaylightTime(utc_ms) ? -4 * kHourMs : -5 * kHourMs;
}

std::int64_t NewYorkLocalToUtc(std::int64_t local_ms) {
  std::int64_t standard = local_ms + 5 * kHourMs;
  // Assumes standard time first, then tests daylight time at local + 4 h, which is the UTC instant
  // if daylight time held. A skipped spring time such as 02:30 maps to 07:30 UTC. An ambiguous
  // autumn time such as 01:30 resolves to the earlier daylight reading, 05:30 UTC.
  return isDaylightTime(standard - kHourMs) ? local_ms + 4 * kHourMs : standard;
}

std::int64_t NewYorkLocalDay(std::int64_t utc_ms) {
  return floorDiv(utc_ms + NewYorkOffsetMs(utc_ms), kDayMs);
}

std::int64_t NewYorkMidnight(std::int64_t local_day) {
  return NewYorkLocalToUtc(local_day * kDayMs);
}

// Rejects weekends first, then tests each holiday rule in the calendar year of `day`. The January
// 1 rules pass move_back false, so a New Year's Day on a Saturday closes no day.
bool IsTradingDay(std::int64_t day) {
  int wd = Weekday(day);
  if (wd == 0 || wd == 6) return false;
  CivilDate date = CivilFromDays(day);
  int y = date.year;
  if (isObservedFixedHoliday(day, y, 1, 1, false)) return false;
  if (isObservedFixedHoliday(day, y + 1, 1, 1, false)) return false;
  // Rules with a start year apply only from that year on: the third Monday of January from 1998,
  // and June 19 from 2022.
  if (y >= 1998 && day == nthWeekday(y, 1, 1, 3)) return false;
  if (day == nthWeekday(y, 2, 1, 3)) return false;
  // Good Friday, two days before Easter Sunday.
  if (day == easterSunday(y) - 2) return false;
  if (day == nthWeekday(y, 5, 1, -1)) return false;
  if (y >= 2022 && isObservedFixedHoliday(day, y, 6, 19, true)) return false;
  if (isObservedFixedHoliday(day, y, 7, 4, true)) return false;
  if (day == nthWeekday(y, 9, 1, 1)) return false;
  if (day == nthWeekday(y, 11, 4, 4)) return false;
  if (isObservedFixedHoliday(day, y, 12, 25, true)) return false;
  return true;
}

}  // namespace qv::fake
