/*
 * Checks FormatDuration and Quote against tables of expected text. Each row is one input and the
 * exact string it must give; a failing duration row also prints its nanosecond count. The duration
 * rows cover each unit from nanoseconds up to hours, fractional parts, negative values and both
 * int64 extremes. The quoting rows cover escapes, printable UTF-8, invalid byte sequences and
 * invisible code points.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qv::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(FormatDurationTest, MatchesTheLogForms) {
  struct Case {
    nanoseconds duration;
    const char* text;
  };
  // Below one second the largest unit that fits is used and its fraction is trimmed, so 12.25 ms
  // prints "12.25ms". From one minute up, hours, minutes and seconds are joined, so one hour
  // prints "1h0m0s". INT64_MAX ns is 9223372036.854775807 s, which is 2562047 h 47 m 16.854775807
  // s. INT64_MIN's magnitude is one nanosecond larger than any int64 can hold, yet its row ends in
  // 808.
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1'000), "1\u00b5s"},
      {nanoseconds(1'500), "1.5\u00b5s"},
      {microseconds(999) + nanoseconds(999), "999.999\u00b5s"},
      {milliseconds(1), "1ms"},
      {milliseconds(12) + microseconds(250), "12.25ms"},
      {nanoseconds(1'000'001), "1.000001ms"},
      {seconds(1), "1s"},
      {seconds(45) + milliseconds(500), "45.5s"},
      {minutes(1) + seconds(1) + milliseconds(500), "1m1.5s"},
      {minutes(2) + seconds(30), "2m30s"},
      {hours(1), "1h0m0s"},
      {hours(26) + minutes(3) + seconds(4), "26h3m4s"},
      {seconds(1) + nanoseconds(1), "1.000000001s"},
      {-milliseconds(1500), "-1.5s"},
      {-nanoseconds(5), "-5ns"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.duration), c.text) << c.duration.count();
  }
}

TEST(QuoteTest, EscapesLikeGoQuoting) {
  struct Case {
    std::string input;
    const char* quoted;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"AAPL", "\"AAPL\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\tc\r\a\b\f\v", "\"a\\nb\\tc\\r\\a\\b\\f\\v\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"caf\u00e9 \u20ac \U0001F600", "\"caf\u00e9 \u20ac \U0001F600\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xe2\x82", "\"\\xe2\\x82\""},           // truncated sequence
      {"\xc0\xaf", "\"\\xc0\\xaf\""},           // overlong encoding
      {"\u2028\u00ad", "\"\\u2028\\u00ad\""},   // separators and format characters
      {"\u0085", "\"\\u0085\""},                // C1 control
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.input), c.quoted);
  }
}

}  // namespace
}  // namespace qv::base
