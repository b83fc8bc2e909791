#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "fetchers/kinds/new_york_time.h"

namespace qv::fetchers {
namespace {

// A binary of its own: the zone is loaded once per process, and here it must be the first load,
// made with a zone database folder that does not exist.
TEST(NewYorkTimeMissingZoneTest, IsAnErrorNotUtc) {
  ASSERT_EQ(setenv("TZDIR", "/nonexistent-zoneinfo", 1), 0);
  for (int call = 0; call < 2; ++call) {
    const auto got = NewYorkTimeToUnixMillis("2024-01-15 09:30:00");
    ASSERT_FALSE(got.ok()) << "gave " << *got;
    const std::string& message = got.error().Message();
    EXPECT_NE(message.find("\"2024-01-15 09:30:00\""), std::string::npos) << message;
    EXPECT_NE(message.find("America/New_York"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace qv::fetchers
