#include "providers/retry_after.h"

#include <gtest/gtest.h>

namespace qv::providers {
namespace {

using std::chrono::seconds;

TEST(RetryAfterTest, ReadsDeltaSecondsAndHTTPDatesAndIgnoresTheRest) {
  // 2026-10-21 07:28:00 UTC, a Wednesday.
  const auto now = std::chrono::system_clock::from_time_t(1792567680);
  struct Case {
    const char* value;
    std::optional<seconds> wait;
  };
  const Case cases[] = {
      {"120", seconds(120)},
      {" 7\t", seconds(7)},
      {"0", seconds(0)},
      {"0000000001", seconds(1)},
      {"Wed, 21 Oct 2026 07:28:30 GMT", seconds(30)},      // the preferred form
      {"Wednesday, 21-Oct-26 07:28:30 GMT", seconds(30)},  // RFC 850
      {"Wed Oct 21 07:28:30 2026", seconds(30)},           // asctime
      {"Wed, 21 Oct 2026 07:27:00 GMT", seconds(0)},       // already passed
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"12 monkeys", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:30 GMT; drop table", std::nullopt},
      {"Xyz, garbage", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.wait) << '"' << c.value << '"';

  // Too many digits to hold: still a long wait, never a short or negative one.
  const std::optional<seconds> huge = ParseRetryAfter("99999999999999999999999", now);
  ASSERT_TRUE(huge.has_value());
  EXPECT_GT(*huge, seconds(3600));
}

}  // namespace
}  // namespace qv::providers
