#include "fetchers/kinds/new_york_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::fetchers {
namespace {

// Expected instants are worked out by hand: the UTC wall time (New York time plus 5 hours in
// standard time, plus 4 in daylight-saving time) as seconds since 1970-01-01, times 1000.
TEST(NewYorkTimeTest, ConvertsWallTimesWithTheOffsetInForce) {
  struct Case {
    std::string_view text;
    std::int64_t want;  // Unix milliseconds
    std::string_view utc;
  };
  const Case cases[] = {
      // Intraday, standard and daylight-saving time.
      {"2024-01-15 09:30:00", 1705329000000, "2024-01-15 14:30:00Z (EST)"},
      {"2024-07-15 16:00:00", 1721073600000, "2024-07-15 20:00:00Z (EDT)"},
      // Date only: New York midnight.
      {"2024-01-15", 1705294800000, "2024-01-15 05:00:00Z (EST)"},
      {"2024-07-15", 1721016000000, "2024-07-15 04:00:00Z (EDT)"},
      {"2024-02-29", 1709182800000, "2024-02-29 05:00:00Z (leap day)"},
      // Spring forward, 2024-03-10: 02:00 EST becomes 03:00 EDT. Midnight is still EST.
      {"2024-03-10", 1710046800000, "2024-03-10 05:00:00Z"},
      {"2024-03-10 01:59:59", 1710053999000, "2024-03-10 06:59:59Z (last EST second)"},
      {"2024-03-10 02:30:00", 1710055800000, "2024-03-10 07:30:00Z (skipped, read as EST)"},
      {"2024-03-10 03:00:00", 1710054000000, "2024-03-10 07:00:00Z (first EDT second)"},
      // Fall back, 2024-11-03: 02:00 EDT becomes 01:00 EST. Midnight is still EDT.
      {"2024-11-03", 1730606400000, "2024-11-03 04:00:00Z"},
      {"2024-11-03 00:59:59", 1730609999000, "2024-11-03 04:59:59Z (EDT)"},
      {"2024-11-03 01:30:00", 1730611800000, "2024-11-03 05:30:00Z (repeated, earlier: EDT)"},
      {"2024-11-03 02:00:00", 1730617200000, "2024-11-03 07:00:00Z (EST)"},
      // Before the epoch: negative.
      {"1969-12-31 19:00:00", 0, "1970-01-01 00:00:00Z"},
      {"1969-12-31", -68400000, "1969-12-31 05:00:00Z"},
  };
  for (const auto& c : cases) {
    const auto got = NewYorkTimeToUnixMillis(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text << " should be " << c.utc;
  }
}

TEST(NewYorkTimeTest, CalendarPeriodsRunFromNewYorkMidnightToTheNextPeriods) {
  struct Case {
    std::string_view text;
    CalendarPeriod period;
    std::string_view from;  // New York dates
    std::string_view to;
  };
  const Case cases[] = {
      {"2026-12-16", CalendarPeriod::kWeek, "2026-12-14", "2026-12-21"},  // a Wednesday
      {"2026-12-14", CalendarPeriod::kWeek, "2026-12-14", "2026-12-21"},  // Monday begins it
      {"2026-12-20", CalendarPeriod::kWeek, "2026-12-14", "2026-12-21"},  // Sunday ends it
      {"2027-01-01", CalendarPeriod::kWeek, "2026-12-28", "2027-01-04"},  // across the year
      {"2024-11-08 16:00:00", CalendarPeriod::kWeek, "2024-11-04", "2024-11-11"},  // fall back
      {"2026-12-16", CalendarPeriod::kMonth, "2026-12-01", "2027-01-01"},
      {"2024-02-29", CalendarPeriod::kMonth, "2024-02-01", "2024-03-01"},
      {"2024-03-31", CalendarPeriod::kMonth, "2024-03-01", "2024-04-01"},  // spring forward
  };
  for (const auto& c : cases) {
    const auto got = NewYorkCalendarPeriod(c.text, c.period);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->FromMillis, NewYorkTimeToUnixMillis(c.from).value()) << c.text;
    EXPECT_EQ(got->ToMillis, NewYorkTimeToUnixMillis(c.to).value()) << c.text;
  }
  EXPECT_FALSE(NewYorkCalendarPeriod("2024-02-30", CalendarPeriod::kMonth).ok());
}

TEST(NewYorkTimeTest, RejectsOtherLayoutsAndOutOfRangeFieldsQuotingTheText) {
  const std::string_view cases[] = {
      "",
      "2024-01-15T09:30:00",      // ISO separator
      "2024-01-15 09:30",         // no seconds
      "2024-01-15 09:30:00.000",  // fractional seconds
      "2024-01-15 09:30:00Z",     // a zone
      "2024-1-15",                // unpadded
      " 2024-01-15",              // blanks around
      "2024-01-15 ",
      "2024/01/15",
      "+024-01-15",
      "2024-01-1a",
      "2024-13-01",  // month 13
      "2024-00-10",
      "2024-01-00",
      "2024-02-30",  // no such day
      "2023-02-29",  // not a leap year
      "2024-04-31",
      "2024-01-15 24:00:00",
      "2024-01-15 09:60:00",
      "2024-01-15 09:30:60",  // leap seconds do not occur in bar times
  };
  for (const auto text : cases) {
    const auto got = NewYorkTimeToUnixMillis(text);
    ASSERT_FALSE(got.ok()) << '"' << text << "\" gave " << *got;
    EXPECT_NE(got.error().Message().find("\"" + std::string(text) + "\""), std::string::npos)
        << got.error().Message();
  }
}

}  // namespace
}  // namespace qv::fetchers
