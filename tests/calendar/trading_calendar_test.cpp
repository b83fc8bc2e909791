/*
 * Checks the trading-calendar functions for the NYSE, forex and continuous calendars. NyseSession
 * gives a day's open and close in Unix ms, or nothing on a closed day. TradingMs sums the trading
 * time between two instants. ForEachTradingSpan passes each trading span within a range to a
 * callback, clipped to the range and in time order. The expected times are built with NewYorkTime,
 * so the cases follow New York's daylight-saving changes.
 */
#include "calendar/trading_calendar.h"

#include <gtest/gtest.h>

#include <vector>

#include "calendar/civil_date.h"
#include "calendar/new_york_clock.h"
#include "new_york_times.h"

namespace qv::calendar {
namespace {

using testing::NewYorkTime;

// Checks that the session follows daylight saving. 09:30 New York is 14:30Z under EST and 13:30Z
// under EDT, so the session's UTC times shift by an hour across the change. The close is 16:00, or
// 13:00 on an early-close day.
TEST(TradingCalendar, NyseSessionsFollowDaylightSavingAndEarlyCloses) {
  struct Case {
    CivilDate day;
    std::int64_t open;  // Unix ms
    std::int64_t close;
  };
  for (const Case& c : {
           Case{{2024, 3, 8}, 1709908200000, 1709931600000},    // Friday 14:30Z-21:00Z (EST)
           Case{{2024, 3, 11}, 1710163800000, 1710187200000},   // Monday 13:30Z-20:00Z (EDT)
           Case{{2024, 11, 1}, 1730467800000, 1730491200000},   // Friday, still EDT
           Case{{2024, 11, 4}, 1730730600000, 1730754000000},   // Monday, EST again
           Case{{2024, 11, 29}, 1732890600000, 1732903200000},  // after Thanksgiving: 13:00
       }) {
    const auto session = NyseSession(DaysFromCivil(c.day));
    ASSERT_TRUE(session.has_value()) << c.day.month << "/" << c.day.day;
    EXPECT_EQ(*session, (TradingSpan{c.open, c.close})) << c.day.month << "/" << c.day.day;
  }
  // Thanksgiving 2024 has no session at all, not an empty one.
  EXPECT_FALSE(NyseSession(DaysFromCivil({2024, 11, 28})).has_value());
}

// Checks TradingMs over ranges that include closed time. Only the regular session counts, so 04:00
// to 20:00 gives 6 h 30 m. The July 2024 week has three full days plus the 3 h 30 m early close on
// 7/3, with the 7/4 holiday adding nothing. Forex trades from Sunday 17:00 to Friday 17:00, so
// Sunday to Sunday is 5 × 24 h. Crypto counts every hour: Friday 16:00 to Monday 09:30 is 65 h 30
// m. An empty range gives zero.
TEST(TradingCalendar, TradingTimeBetweenTwoInstants) {
  struct Case {
    const char* what;
    MarketCalendar calendar;
    std::int64_t from;
    std::int64_t to;
    std::int64_t expected;
  };
  const std::int64_t h = kHourMs;
  const std::int64_t m = kMinuteMs;
  for (const Case& c : {
           Case{"a weekend", MarketCalendar::kNyse, NewYorkTime({2024, 6, 7}, 16),
                NewYorkTime({2024, 6, 10}, 9, 30), 0},
           Case{"a holiday", MarketCalendar::kNyse, NewYorkTime({2024, 7, 4}, 0),
                NewYorkTime({2024, 7, 5}, 0), 0},
           Case{"a Tuesday afternoon", MarketCalendar::kNyse, NewYorkTime({2024, 6, 11}, 13),
                NewYorkTime({2024, 6, 11}, 16), 3 * h},
           Case{"the pre-market and after-hours", MarketCalendar::kNyse,
                NewYorkTime({2024, 6, 11}, 4), NewYorkTime({2024, 6, 11}, 20), 6 * h + 30 * m},
           Case{"an early-close afternoon", MarketCalendar::kNyse, NewYorkTime({2024, 11, 29}, 12),
                NewYorkTime({2024, 11, 29}, 16), h},
           Case{"Friday afternoon to Monday morning", MarketCalendar::kNyse,
                NewYorkTime({2024, 6, 7}, 15), NewYorkTime({2024, 6, 10}, 10), h + 30 * m},
           Case{"a week with a holiday", MarketCalendar::kNyse, NewYorkTime({2024, 7, 1}, 0),
                NewYorkTime({2024, 7, 8}, 0), 3 * (6 * h + 30 * m) + (3 * h + 30 * m)},
           Case{"a forex weekend", MarketCalendar::kForex, NewYorkTime({2024, 6, 7}, 17),
                NewYorkTime({2024, 6, 9}, 17), 0},
           Case{"forex Friday afternoon to Sunday evening", MarketCalendar::kForex,
                NewYorkTime({2024, 6, 7}, 16), NewYorkTime({2024, 6, 9}, 18), 2 * h},
           Case{"a forex week", MarketCalendar::kForex, NewYorkTime({2024, 6, 9}, 0),
                NewYorkTime({2024, 6, 16}, 0), 5 * 24 * h},
           Case{"crypto over a weekend", MarketCalendar::kContinuous, NewYorkTime({2024, 6, 7}, 16),
                NewYorkTime({2024, 6, 10}, 9, 30), 65 * h + 30 * m},
           Case{"an empty range", MarketCalendar::kContinuous, NewYorkTime({2024, 6, 7}, 16),
                NewYorkTime({2024, 6, 7}, 16), 0},
       }) {
    EXPECT_EQ(TradingMs(c.calendar, c.from, c.to), c.expected) << c.what;
  }
}

// The range starts mid-session on Friday and ends mid-session on Monday. So the first span is cut
// at its start, the second at its end, and the weekend adds nothing.
TEST(TradingCalendar, SpansAreClippedToTheRangeInTimeOrder) {
  std::vector<TradingSpan> spans;
  ForEachTradingSpan(MarketCalendar::kNyse, NewYorkTime({2024, 6, 7}, 12),
                     NewYorkTime({2024, 6, 10}, 10),
                     [&spans](TradingSpan span) { spans.push_back(span); });
  EXPECT_EQ(spans, (std::vector<TradingSpan>{
                       {NewYorkTime({2024, 6, 7}, 12), NewYorkTime({2024, 6, 7}, 16)},
                       {NewYorkTime({2024, 6, 10}, 9, 30), NewYorkTime({2024, 6, 10}, 10)}}));
}

}  // namespace
}  // namespace qv::calendar
