/*
 * Tests UpdatedAtText, which formats an instant in the process's local zone. Its form is date,
 * time, a fraction with trailing zeros dropped, and a ±hh:mm offset. LocalZone switches TZ for
 * each case.
 */
#include "fetchers/kinds/updated_at.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace qv::fetchers {
namespace {

using namespace std::chrono;

// Pins the process's local zone for one test.
class LocalZone {
 public:
  // Setting TZ and then calling tzset makes the C library's local-time conversions use the zone.
  // The destructor unsets TZ so later tests get the default zone again.
  explicit LocalZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  ~LocalZone() {
    unsetenv("TZ");
    tzset();
  }
};

TEST(UpdatedAtText, LocalTimeFractionWithoutTrailingZerosAndOffset) {
  const sys_time<nanoseconds> instant = sys_days{2024y / 7 / 4} + 13h + 5min + 9s;
  struct Case {
    const char* zone;
    nanoseconds fraction;
    const char* want;
  } cases[] = {
      {"America/New_York", 0ns, "2024-07-04 09:05:09-04:00"},
      {"America/New_York", 120ms, "2024-07-04 09:05:09.12-04:00"},
      {"America/New_York", 1ns, "2024-07-04 09:05:09.000000001-04:00"},
      {"UTC", 999999999ns, "2024-07-04 13:05:09.999999999+00:00"},
      {"Asia/Kolkata", 500us, "2024-07-04 18:35:09.0005+05:30"},
      {"America/St_Johns", 0ns, "2024-07-04 10:35:09-02:30"},
  };
  for (const Case& c : cases) {
    LocalZone zone(c.zone);
    // For example, 13:05:09 UTC plus 120ms in New York gives 09:05:09.12-04:00: the fraction is
    // trimmed and the offset can have minutes, as in +05:30 and -02:30.
    EXPECT_EQ(UpdatedAtText(time_point_cast<system_clock::duration>(instant + c.fraction)), c.want)
        << c.zone;
  }
}

}  // namespace
}  // namespace qv::fetchers
