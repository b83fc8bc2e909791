#include "calendar/new_york_clock.h"

#include <gtest/gtest.h>

#include "calendar/civil_date.h"

namespace qv::calendar {
namespace {

TEST(NewYorkClock, DaylightSavingChangesAtTwoInTheMorning) {
  ASSERT_TRUE(CheckNewYorkZone().ok());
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
}

TEST(NewYorkClock, LocalTimesAndDays) {
  EXPECT_EQ(NewYorkMidnight(DaysFromCivil({2005, 4, 4})), 1112587200000);  // EDT
  EXPECT_EQ(NewYorkMidnight(DaysFromCivil({2005, 4, 1})), 1112331600000);  // EST
  const std::int64_t spring_day = DaysFromCivil({2024, 3, 10});
  // 02:30 never happens that day: read with the offset before the change, as 03:30 EDT.
  EXPECT_EQ(NewYorkLocalToUtc(spring_day * kDayMs + 2 * kHourMs + 30 * kMinuteMs),
            1710055800000);  // 07:30Z
  // 01:30 happens twice in autumn: the earlier, daylight-saving one.
  const std::int64_t autumn_day = DaysFromCivil({2024, 11, 3});
  EXPECT_EQ(NewYorkLocalToUtc(autumn_day * kDayMs + kHourMs + 30 * kMinuteMs),
            1730611800000);  // 05:30Z
  // The local day of an instant: 03:59Z is still the day before in New York (EDT).
  EXPECT_EQ(NewYorkLocalDay(1718769540000), DaysFromCivil({2024, 6, 18}));  // 2024-06-19T03:59Z
  EXPECT_EQ(NewYorkLocalDay(1718769600000), DaysFromCivil({2024, 6, 19}));  // 04:00Z
  EXPECT_EQ(CivilFromDays(DaysFromCivil({2024, 2, 29})), (CivilDate{2024, 2, 29}));
  EXPECT_EQ(Weekday(DaysFromCivil({2024, 6, 19})), 3);  // a Wednesday
}

}  // namespace
}  // namespace qv::calendar
