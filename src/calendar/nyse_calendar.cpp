#include "calendar/nyse_calendar.h"

#include <algorithm>
#include <vector>

namespace qv::calendar {
namespace {

constexpr CivilDate kOneOffClosures[] = {
    {2001, 9, 11},  {2001, 9, 12},  {2001, 9, 13}, {2001, 9, 14},  // the September 11 attacks
    {2004, 6, 11},                                                 // mourning: Ronald Reagan
    {2007, 1, 2},                                                  // mourning: Gerald Ford
    {2012, 10, 29}, {2012, 10, 30},                                // Hurricane Sandy
    {2018, 12, 5},                                                 // mourning: George H. W. Bush
    {2025, 1, 9},                                                  // mourning: Jimmy Carter
};

// The day a fixed-date holiday closes: a Saturday's moves to the Friday before (or to no day,
// with `saturday_closes_friday` false), a Sunday's to the Monday after. -1 for none.
std::int64_t observed(CivilDate date, bool saturday_closes_friday) {
  const std::int64_t day = DaysFromCivil(date);
  switch (Weekday(day)) {
    case kSaturday:
      return saturday_closes_friday ? day - 1 : -1;
    case kSunday:
      return day + 1;
    default:
      return day;
  }
}

// The closed weekdays and the early closes of one year.
struct YearCalendar {
  int year = 0;
  std::vector<std::int64_t> closed;
  std::vector<std::int64_t> early;
};

YearCalendar build(int year) {
  YearCalendar out{year, {}, {}};
  std::vector<std::int64_t>& closed = out.closed;
  closed.push_back(observed({year, 1, 1}, false));
  if (year >= 1998) closed.push_back(NthWeekday(year, 1, kMonday, 3));
  closed.push_back(NthWeekday(year, 2, kMonday, 3));
  closed.push_back(EasterSunday(year) - 2);
  closed.push_back(NthWeekday(year, 5, kMonday, -1));
  if (year >= 2022) closed.push_back(observed({year, 6, 19}, true));
  closed.push_back(observed({year, 7, 4}, true));
  closed.push_back(NthWeekday(year, 9, kMonday, 1));
  const std::int64_t thanksgiving = NthWeekday(year, 11, kThursday, 4);
  closed.push_back(thanksgiving);
  closed.push_back(observed({year, 12, 25}, true));
  for (const CivilDate& date : kOneOffClosures) {
    if (date.year == year) closed.push_back(DaysFromCivil(date));
  }

  const auto trades = [&closed](std::int64_t day) {
    const int weekday = Weekday(day);
    return weekday != kSaturday && weekday != kSunday &&
           std::find(closed.begin(), closed.end(), day) == closed.end();
  };
  for (std::int64_t day :
       {DaysFromCivil({year, 7, 3}), thanksgiving + 1, DaysFromCivil({year, 12, 24})}) {
    if (trades(day)) out.early.push_back(day);
  }
  return out;
}

// Gap measures ask about the same few days over and over: the last year built is kept per thread.
const YearCalendar& yearOf(std::int64_t local_day) {
  thread_local YearCalendar memo;
  const int year = CivilFromDays(local_day).year;
  if (memo.year != year) memo = build(year);
  return memo;
}

bool contains(const std::vector<std::int64_t>& days, std::int64_t day) {
  return std::find(days.begin(), days.end(), day) != days.end();
}

}  // namespace

bool IsNyseTradingDay(std::int64_t local_day) {
  const int weekday = Weekday(local_day);
  if (weekday == kSaturday || weekday == kSunday) return false;
  return !contains(yearOf(local_day).closed, local_day);
}

bool IsNyseEarlyClose(std::int64_t local_day) {
  return contains(yearOf(local_day).early, local_day);
}

}  // namespace qv::calendar
