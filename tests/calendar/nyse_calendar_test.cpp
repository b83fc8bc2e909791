/*
 * Checks the NYSE day rules against fixed lists of closed weekdays and 13:00 early closes. The
 * first test walks every day from 2015 through 2027. For each day it expects a trading day exactly
 * when the day is a weekday and not in the closed list. It expects an early close exactly when the
 * day is in the early-close list. The second test checks rules before their first year and one-off
 * closures outside that range.
 */
#include "calendar/nyse_calendar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "calendar/civil_date.h"

namespace qv::calendar {
namespace {

// The exchange's published closures, 2015 to 2027.
const std::vector<CivilDate> kClosedWeekdays = {
    {2015, 1, 1},
    {2015, 1, 19},
    {2015, 2, 16},
    {2015, 4, 3},
    {2015, 5, 25},
    {2015, 7, 3},
    {2015, 9, 7},
    {2015, 11, 26},
    {2015, 12, 25},  //
    {2016, 1, 1},
    {2016, 1, 18},
    {2016, 2, 15},
    {2016, 3, 25},
    {2016, 5, 30},
    {2016, 7, 4},
    {2016, 9, 5},
    {2016, 11, 24},
    {2016, 12, 26},  //
    {2017, 1, 2},
    {2017, 1, 16},
    {2017, 2, 20},
    {2017, 4, 14},
    {2017, 5, 29},
    {2017, 7, 4},
    {2017, 9, 4},
    {2017, 11, 23},
    {2017, 12, 25},  //
    {2018, 1, 1},
    {2018, 1, 15},
    {2018, 2, 19},
    {2018, 3, 30},
    {2018, 5, 28},
    {2018, 7, 4},
    {2018, 9, 3},
    {2018, 11, 22},
    {2018, 12, 5},
    {2018, 12, 25},  //
    {2019, 1, 1},
    {2019, 1, 21},
    {2019, 2, 18},
    {2019, 4, 19},
    {2019, 5, 27},
    {2019, 7, 4},
    {2019, 9, 2},
    {2019, 11, 28},
    {2019, 12, 25},  //
    {2020, 1, 1},
    {2020, 1, 20},
    {2020, 2, 17},
    {2020, 4, 10},
    {2020, 5, 25},
    {2020, 7, 3},
    {2020, 9, 7},
    {2020, 11, 26},
    {2020, 12, 25},  //
    {2021, 1, 1},
    {2021, 1, 18},
    {2021, 2, 15},
    {2021, 4, 2},
    {2021, 5, 31},
    {2021, 7, 5},
    {2021, 9, 6},
    {2021, 11, 25},
    {2021, 12, 24},  //
    // 2022-01-01 was a Saturday: New Year's Day closed no day.
    {2022, 1, 17},
    {2022, 2, 21},
    {2022, 4, 15},
    {2022, 5, 30},
    {2022, 6, 20},
    {2022, 7, 4},
    {2022, 9, 5},
    {2022, 11, 24},
    {2022, 12, 26},  //
    {2023, 1, 2},
    {2023, 1, 16},
    {2023, 2, 20},
    {2023, 4, 7},
    {2023, 5, 29},
    {2023, 6, 19},
    {2023, 7, 4},
    {2023, 9, 4},
    {2023, 11, 23},
    {2023, 12, 25},  //
    {2024, 1, 1},
    {2024, 1, 15},
    {2024, 2, 19},
    {2024, 3, 29},
    {2024, 5, 27},
    {2024, 6, 19},
    {2024, 7, 4},
    {2024, 9, 2},
    {2024, 11, 28},
    {2024, 12, 25},  //
    {2025, 1, 1},
    {2025, 1, 9},
    {2025, 1, 20},
    {2025, 2, 17},
    {2025, 4, 18},
    {2025, 5, 26},
    {2025, 6, 19},
    {2025, 7, 4},
    {2025, 9, 1},
    {2025, 11, 27},
    {2025, 12, 25},  //
    {2026, 1, 1},
    {2026, 1, 19},
    {2026, 2, 16},
    {2026, 4, 3},
    {2026, 5, 25},
    {2026, 6, 19},
    {2026, 7, 3},
    {2026, 9, 7},
    {2026, 11, 26},
    {2026, 12, 25},  //
    {2027, 1, 1},
    {2027, 1, 18},
    {2027, 2, 15},
    {2027, 3, 26},
    {2027, 5, 31},
    {2027, 6, 18},
    {2027, 7, 5},
    {2027, 9, 6},
    {2027, 11, 25},
    {2027, 12, 24},
};

// The sessions that closed at 13:00, 2015 to 2027.
const std::vector<CivilDate> kEarlyCloses = {
    {2015, 11, 27}, {2015, 12, 24}, {2016, 11, 25}, {2017, 7, 3},   {2017, 11, 24}, {2018, 7, 3},
    {2018, 11, 23}, {2018, 12, 24}, {2019, 7, 3},   {2019, 11, 29}, {2019, 12, 24}, {2020, 11, 27},
    {2020, 12, 24}, {2021, 11, 26}, {2022, 11, 25}, {2023, 7, 3},   {2023, 11, 24}, {2024, 7, 3},
    {2024, 11, 29}, {2024, 12, 24}, {2025, 7, 3},   {2025, 11, 28}, {2025, 12, 24}, {2026, 11, 27},
    {2026, 12, 24}, {2027, 11, 26},
};

// Converts dates to day numbers in a set, so each day in the loop is a log-time lookup; duplicate
// dates would simply merge.
std::set<std::int64_t> daysOf(const std::vector<CivilDate>& dates) {
  std::set<std::int64_t> days;
  for (const CivilDate& date : dates) days.insert(DaysFromCivil(date));
  return days;
}

// Formats a day number as year-month-day without zero padding, used only to label failures.
std::string text(std::int64_t day) {
  const CivilDate date = CivilFromDays(day);
  return std::to_string(date.year) + "-" + std::to_string(date.month) + "-" +
         std::to_string(date.day);
}

// Every day of thirteen years against the published calendar: the observed days of holidays on
// weekends, New Year's Day on a Saturday, Juneteenth's first year, the days of mourning.
TEST(NyseCalendar, TradingDaysAndEarlyClosesMatchThePublishedCalendar2015To2027) {
  // The closed list holds only weekdays, so a Saturday or Sunday entry would not change the
  // expected result. Weekend holidays appear through their observed days instead, and 2022-01-01
  // has no entry at all.
  const std::set<std::int64_t> closed = daysOf(kClosedWeekdays);
  const std::set<std::int64_t> early = daysOf(kEarlyCloses);
  for (std::int64_t day = DaysFromCivil({2015, 1, 1}); day <= DaysFromCivil({2027, 12, 31});
       ++day) {
    const int weekday = Weekday(day);
    // The expected value is built independently of the code under test: a weekday that is not a
    // listed closure trades.
    const bool trades = weekday != kSaturday && weekday != kSunday && !closed.contains(day);
    // Both checks run for every day, so any trading-day or early-close mismatch in the range is
    // reported with its date.
    EXPECT_EQ(IsNyseTradingDay(day), trades) << text(day);
    EXPECT_EQ(IsNyseEarlyClose(day), early.contains(day)) << text(day);
  }
}

// Checks that rules do not apply before their first year, and checks single-day closures. For
// example, Juneteenth 2021 fell on a Saturday, but Friday 2021-06-18 must still trade because the
// rule starts in 2022. King Day must close 1998-01-19 but not 1997-01-20.
TEST(NyseCalendar, RulesBeforeTheirFirstYearAndOneOffClosures) {
  EXPECT_TRUE(IsNyseTradingDay(DaysFromCivil({2021, 6, 18})));  // Juneteenth came in 2022
  EXPECT_TRUE(IsNyseTradingDay(DaysFromCivil({1997, 1, 20})));  // and King Day in 1998
  EXPECT_FALSE(IsNyseTradingDay(DaysFromCivil({1998, 1, 19})));
  EXPECT_FALSE(IsNyseTradingDay(DaysFromCivil({2012, 10, 29})));  // Hurricane Sandy
  EXPECT_FALSE(IsNyseTradingDay(DaysFromCivil({2012, 10, 30})));
  EXPECT_FALSE(IsNyseTradingDay(DaysFromCivil({2001, 9, 14})));
  // The Monday after a one-off closure trades again, so a closure must not spread to later days.
  EXPECT_TRUE(IsNyseTradingDay(DaysFromCivil({2001, 9, 17})));
}

}  // namespace
}  // namespace qv::calendar
