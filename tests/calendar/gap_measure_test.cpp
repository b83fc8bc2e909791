/*
 * Checks GapMeasure, which takes a bar layout (BarTiming) and two consecutive stored bar stamps
 * and returns the hole between them as a Gap. A Gap holds the hole's first and last instant, the
 * number of missing bars and the trading milliseconds inside it. The table pairs bar layouts with
 * the NYSE, forex and continuous calendars. In every case only trading time counts, so a hole over
 * nights, weekends, holidays or pre-market holds no missing bars. A second test checks
 * CandidateDistanceMs, including across a daylight-saving change, and that a ten-year hole is
 * still counted quickly.
 */
#include "calendar/gap_measure.h"

#include <gtest/gtest.h>

#include "calendar/civil_date.h"
#include "calendar/new_york_clock.h"
#include "new_york_times.h"

namespace qv::calendar {
namespace {

using testing::NewYorkTime;

// UTC instant of a civil date's midnight plus whole hours, for layouts whose days start at UTC
// midnight rather than New York midnight.
std::int64_t utc(CivilDate date, int hour = 0) {
  return DaysFromCivil(date) * kDayMs + hour * kHourMs;
}

// Fixed-length bars of length ms on the New York day, stamped at their start unless told
// otherwise.
BarTiming fixed(MarketCalendar calendar, std::int64_t length, BarStamp stamp = BarStamp::kStart) {
  return {calendar, BarPeriod::kFixed, length, stamp, DayZone::kNewYork, ""};
}

// Calendar-period bars (day, week, month); the fixed length is zero because the period sets each
// bar's span.
BarTiming periods(MarketCalendar calendar, BarPeriod period, DayZone zone = DayZone::kNewYork) {
  return {calendar, period, 0, BarStamp::kStart, zone, ""};
}

// Short names for hour and minute milliseconds, so each expected Gap reads as a sum of hours and
// minutes.
constexpr std::int64_t h = kHourMs;
constexpr std::int64_t m = kMinuteMs;
// 2024-06-11 is a Tuesday; 2024-07-04 a Thursday holiday; 2024-11-29 closes at 13:00.
constexpr CivilDate kTuesday{2024, 6, 11};

// Each case: two consecutive stored bars and the hole a complete series would not have.
TEST(GapMeasure, HolesInTradingTimeForEveryLayout) {
  // The expected Gap lists the first instant, the last instant, the missing bar count and the
  // trading milliseconds. The first instant is always a plus one bar or period. The last instant
  // is always b.
  struct Case {
    const char* what;
    BarTiming timing;
    std::int64_t a;
    std::int64_t b;
    Gap expected;
  };
  // Hour bars holding the open: Tuesday's bars start at 09:00 through 15:00, which is 7 bars, and
  // Wednesday's 09:00 bar adds one, giving 8. Trading time is 6 h 30 m plus Wednesday's half hour
  // from 09:30 to 10:00, so 7 h. With end stamps the window moves one minute later, but it still
  // holds 180 minute bars.
  const BarTiming minutes = fixed(MarketCalendar::kNyse, m);
  for (const Case& c : {
           // Period cases: the missing weekly bar starts on Sunday 6/9, after a's week, and counts
           // five full sessions. February and March 2024 each hold 20 sessions, once Presidents
           // Day and Good Friday are taken out. UTC day bars: Sunday's UTC day holds 21:00Z to
           // 24:00Z of the forex session, which is 3 h. Crypto has no closed time: Friday 17:00 to
           // Monday 16:00 is 71 hours and 71 bars.
           Case{"a Tuesday afternoon of minute bars",
                minutes,
                NewYorkTime(kTuesday, 12, 59),
                NewYorkTime(kTuesday, 16),
                {NewYorkTime(kTuesday, 13), NewYorkTime(kTuesday, 16), 180, 3 * h}},
           Case{"the same hole running into the after-hours",
                minutes,
                NewYorkTime(kTuesday, 12, 59),
                NewYorkTime(kTuesday, 16, 7),
                {NewYorkTime(kTuesday, 13), NewYorkTime(kTuesday, 16, 7), 180, 3 * h}},
           Case{"a missing pre-market",
                minutes,
                NewYorkTime(kTuesday, 4),
                NewYorkTime(kTuesday, 9, 30),
                {NewYorkTime(kTuesday, 4, 1), NewYorkTime(kTuesday, 9, 30), 0, 0}},
           Case{"a night and a weekend",
                minutes,
                NewYorkTime({2024, 6, 7}, 15, 59),
                NewYorkTime({2024, 6, 10}, 9, 30),
                {NewYorkTime({2024, 6, 7}, 16), NewYorkTime({2024, 6, 10}, 9, 30), 0, 0}},
           Case{"a holiday",
                minutes,
                NewYorkTime({2024, 7, 3}, 12, 59),
                NewYorkTime({2024, 7, 5}, 9, 30),
                {NewYorkTime({2024, 7, 3}, 13), NewYorkTime({2024, 7, 5}, 9, 30), 0, 0}},
           Case{"an early-close afternoon",
                minutes,
                NewYorkTime({2024, 11, 29}, 11, 59),
                NewYorkTime({2024, 12, 2}, 9, 30),
                {NewYorkTime({2024, 11, 29}, 12), NewYorkTime({2024, 12, 2}, 9, 30), 60, h}},
           Case{"Friday afternoon and Monday morning",
                minutes,
                NewYorkTime({2024, 6, 7}, 14, 59),
                NewYorkTime({2024, 6, 10}, 10),
                {NewYorkTime({2024, 6, 7}, 15), NewYorkTime({2024, 6, 10}, 10), 90, h + 30 * m}},
           Case{"end-stamped minute bars",
                fixed(MarketCalendar::kNyse, m, BarStamp::kEnd),
                NewYorkTime(kTuesday, 13),
                NewYorkTime(kTuesday, 16, 1),
                {NewYorkTime(kTuesday, 13, 1), NewYorkTime(kTuesday, 16, 1), 180, 3 * h}},
           Case{"an hour bar from 09:00 holds the open",
                fixed(MarketCalendar::kNyse, h),
                NewYorkTime({2024, 6, 10}, 15),
                NewYorkTime({2024, 6, 12}, 10),
                {NewYorkTime({2024, 6, 10}, 16), NewYorkTime({2024, 6, 12}, 10), 8, 7 * h}},
           Case{"a missing day bar",
                periods(MarketCalendar::kNyse, BarPeriod::kDay),
                NewYorkTime({2024, 6, 10}),
                NewYorkTime({2024, 6, 12}),
                {NewYorkTime({2024, 6, 11}), NewYorkTime({2024, 6, 12}), 1, 6 * h + 30 * m}},
           Case{"day bars around a holiday weekend",
                periods(MarketCalendar::kNyse, BarPeriod::kDay),
                NewYorkTime({2024, 7, 3}),
                NewYorkTime({2024, 7, 5}),
                {NewYorkTime({2024, 7, 4}), NewYorkTime({2024, 7, 5}), 0, 0}},
           Case{"a missing week dated by its last trading day",
                periods(MarketCalendar::kNyse, BarPeriod::kWeek),
                NewYorkTime({2024, 6, 7}),
                NewYorkTime({2024, 6, 21}),
                {NewYorkTime({2024, 6, 9}), NewYorkTime({2024, 6, 21}), 1, 5 * (6 * h + 30 * m)}},
           Case{"weeks stamped on Sunday",
                periods(MarketCalendar::kNyse, BarPeriod::kWeek),
                NewYorkTime({2024, 6, 2}),
                NewYorkTime({2024, 6, 9}),
                {NewYorkTime({2024, 6, 9}), NewYorkTime({2024, 6, 9}), 0, 0}},
           Case{"two missing months",
                periods(MarketCalendar::kNyse, BarPeriod::kMonth),
                NewYorkTime({2024, 1, 31}),
                NewYorkTime({2024, 4, 30}),
                {NewYorkTime({2024, 2, 1}), NewYorkTime({2024, 4, 30}), 2,
                 (20 + 20) * (6 * h + 30 * m)}},
           Case{"forex minutes over the weekend",
                fixed(MarketCalendar::kForex, m),
                NewYorkTime({2024, 6, 7}, 16, 59),
                NewYorkTime({2024, 6, 9}, 17),
                {NewYorkTime({2024, 6, 7}, 17), NewYorkTime({2024, 6, 9}, 17), 0, 0}},
           Case{"forex minutes missing Sunday evening",
                fixed(MarketCalendar::kForex, m),
                NewYorkTime({2024, 6, 7}, 16, 59),
                NewYorkTime({2024, 6, 9}, 18),
                {NewYorkTime({2024, 6, 7}, 17), NewYorkTime({2024, 6, 9}, 18), 60, h}},
           Case{"forex day bars at UTC midnight",
                periods(MarketCalendar::kForex, BarPeriod::kDay, DayZone::kUtc),
                utc({2024, 6, 7}),
                utc({2024, 6, 10}),
                // Saturday holds no trading; Sunday's UTC day holds the evening's session.
                {utc({2024, 6, 8}), utc({2024, 6, 10}), 1, 3 * h}},
           Case{"crypto hours over a weekend",
                fixed(MarketCalendar::kContinuous, h),
                NewYorkTime({2024, 6, 7}, 16),
                NewYorkTime({2024, 6, 10}, 16),
                {NewYorkTime({2024, 6, 7}, 17), NewYorkTime({2024, 6, 10}, 16), 71, 71 * h}},
       }) {
    // Each case builds its own measure, so one layout's settings cannot carry over into the next
    // case.
    const GapMeasure measure(c.timing);
    EXPECT_EQ(measure.Measure(c.a, c.b), c.expected) << c.what;
    // A pair no further apart than the candidate distance never has a missing bar.
    if (c.b - c.a <= measure.CandidateDistanceMs()) {
      EXPECT_EQ(c.expected.missing_bars, 0) << c.what;
    }
  }
}

// Checks that bars exactly one bar length apart are never flagged as a gap, so the candidate
// distance for second bars is one second. It also checks that a ten-year hole is counted session
// by session rather than one bar slot at a time.
TEST(GapMeasure, ConsecutiveBarsAreNoCandidatesAndYearsLongHolesStayCheap) {
  const GapMeasure seconds(fixed(MarketCalendar::kNyse, kSecondMs));
  EXPECT_EQ(seconds.CandidateDistanceMs(), kSecondMs);
  // Ten years of missing second bars: counted per session, not per slot.
  const Gap decade =
      seconds.Measure(NewYorkTime({2014, 12, 31}, 16), NewYorkTime({2025, 1, 2}, 9, 30));
  // With one-second bars, every missing bar is one trading second, so the count times the bar
  // length must equal the trading time.
  EXPECT_EQ(decade.missing_bars * kSecondMs, decade.trading_ms);
  // A loose lower bound: about 2500 sessions of at least six hours, in seconds.
  EXPECT_GT(decade.missing_bars, 2500 * 6 * 3600);

  // A calendar day can last 25 hours when the clocks go back. The candidate distance for day bars
  // must cover it, or consecutive daily bars there would be reported as a gap.
  const GapMeasure days(periods(MarketCalendar::kNyse, BarPeriod::kDay));
  // Midnight to midnight across the spring change is 23 h, across the autumn one 25 h.
  EXPECT_EQ(days.Measure(NewYorkTime({2024, 11, 3}), NewYorkTime({2024, 11, 4})).missing_bars, 0);
  EXPECT_LE(NewYorkTime({2024, 11, 4}) - NewYorkTime({2024, 11, 3}), days.CandidateDistanceMs());
}

}  // namespace
}  // namespace qv::calendar
