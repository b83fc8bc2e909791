/*
 * Checks BarGrid's window arithmetic around one New York Wednesday. The week holding it must start
 * at the preceding Sunday's midnight, and the first quarter at or after it must start on 1 April.
 * A two-day UTC grid anchored mid-day must begin at the next midnight, and End must be exclusive.
 */
#include "fake_provider/bar_grid.h"

#include <gtest/gtest.h>

#include "fake_provider/market_calendar.h"

namespace qv::fake {
namespace {

TEST(BarGrid, CalendarWindowsStartAtLocalMidnight) {
  std::int64_t wednesday = NewYorkMidnight(DaysFromCivil({2024, 3, 13})) + 10 * kHourMs;
  BarGrid weeks(Timespan::kWeek, 1, DayZone::kNewYork, 0);
  EXPECT_EQ(weeks.Start(weeks.IndexAtOrBefore(wednesday)),
            NewYorkMidnight(DaysFromCivil({2024, 3, 10})));
  BarGrid quarters(Timespan::kQuarter, 1, DayZone::kNewYork, 0);
  EXPECT_EQ(quarters.Start(quarters.IndexAtOrAfter(wednesday)),
            NewYorkMidnight(DaysFromCivil({2024, 4, 1})));
  // Two-day windows are anchored at the first midnight at or after the anchor.
  BarGrid two_days(Timespan::kDay, 2, DayZone::kUtc, wednesday);
  EXPECT_EQ(two_days.Start(0), DaysFromCivil({2024, 3, 14}) * kDayMs);
  EXPECT_EQ(two_days.End(0), DaysFromCivil({2024, 3, 16}) * kDayMs);
  EXPECT_EQ(two_days.IndexAtOrBefore(two_days.End(0) - 1), 0);
}

}  // namespace
}  // namespace qv::fake
