#include "fake_provider/market_calendar.h"

#include <gtest/gtest.h>

#include "fake_provider/bar_grid.h"

namespace qv::fake {
namespace {

TEST(MarketCalendar, ExchangeHolidaysAndTheirObservedDays) {
  struct Case {
    CivilDate date;
    bool trading;
  };
  for (const Case& c : {
           Case{{2021, 12, 31}, true},   // New Year 2022 fell on a Saturday: not moved back
           Case{{2023, 1, 2}, false},    // New Year on a Sunday: observed Monday
           Case{{2024, 1, 15}, false},   // Martin Luther King Day
           Case{{2024, 2, 19}, false},   // Presidents Day
           Case{{2024, 3, 29}, false},   // Good Friday
           Case{{2024, 5, 27}, false},   // Memorial Day
           Case{{2021, 6, 18}, true},    // before Juneteenth was an exchange holiday
           Case{{2024, 6, 19}, false},   // Juneteenth
           Case{{2026, 7, 3}, false},    // Independence Day on a Saturday: observed Friday
           Case{{2024, 9, 2}, false},    // Labor Day
           Case{{2024, 11, 28}, false},  // Thanksgiving
           Case{{2024, 12, 24}, true},
           Case{{2027, 12, 24}, false},  // Christmas on a Saturday: observed Friday
           Case{{2024, 3, 9}, false},    // a Saturday
           Case{{2024, 3, 11}, true},
       }) {
    EXPECT_EQ(IsTradingDay(DaysFromCivil(c.date)), c.trading)
        << c.date.year << "-" << c.date.month << "-" << c.date.day;
  }
}

TEST(MarketCalendar, NewYorkDaylightSavingChangesAtTwoInTheMorning) {
  struct Case {
    std::int64_t utc_ms;
    int offset_hours;
  };
  constexpr std::int64_t kSpring2024 = 1710054000000;  // 2024-03-10T07:00Z
  constexpr std::int64_t kAutumn2024 = 1730613600000;  // 2024-11-03T06:00Z
  constexpr std::int64_t kSpring2005 = 1112511600000;  // 2005-04-03T07:00Z, the older rule
  constexpr std::int64_t kAutumn2005 = 1130652000000;  // 2005-10-30T06:00Z
  for (const Case& c : {Case{kSpring2024 - 1, -5}, Case{kSpring2024, -4}, Case{kAutumn2024 - 1, -4},
                        Case{kAutumn2024, -5}, Case{kSpring2005 - 1, -5}, Case{kSpring2005, -4},
                        Case{kAutumn2005 - 1, -4}, Case{kAutumn2005, -5}}) {
    EXPECT_EQ(NewYorkOffsetMs(c.utc_ms), c.offset_hours * kHourMs) << c.utc_ms;
  }
  EXPECT_EQ(NewYorkMidnight(DaysFromCivil({2005, 4, 4})), 1112587200000);
  EXPECT_EQ(NewYorkMidnight(DaysFromCivil({2005, 4, 1})), 1112331600000);
}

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
