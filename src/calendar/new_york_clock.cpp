/*
 * Answers New York offsets and wall-clock conversions through cctz, which works in whole seconds:
 * each conversion floors to a second, converts it and puts the millisecond remainder back. The
 * zone is loaded by the first caller into a function-local static, and zoneOrStandard puts a fixed
 * -05:00 zone in its place when loading failed, so every conversion returns an answer.
 */
#include "calendar/new_york_clock.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <chrono>
#include <optional>
#include <string>

#include "calendar/civil_date.h"

namespace qv::calendar {
namespace {

constexpr const char* kZoneName = "America/New_York";
constexpr std::int64_t kStandardOffsetMs = -5 * kHourMs;

const std::optional<cctz::time_zone>& loadedZone() {
  static const std::optional<cctz::time_zone> zone = []() -> std::optional<cctz::time_zone> {
    cctz::time_zone tz;
    if (!cctz::load_time_zone(kZoneName, &tz)) return std::nullopt;
    return tz;
  }();
  return zone;
}

// The zone, or the fixed standard offset when the database lacks it.
const cctz::time_zone& zoneOrStandard() {
  static const cctz::time_zone standard =
      cctz::fixed_time_zone(std::chrono::seconds(kStandardOffsetMs / kSecondMs));
  const auto& zone = loadedZone();
  return zone ? *zone : standard;
}

using Seconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

}  // namespace

const cctz::time_zone* NewYorkZone() {
  const auto& zone = loadedZone();
  return zone ? &*zone : nullptr;
}

base::Result<void> CheckNewYorkZone() {
  if (NewYorkZone() == nullptr) {
    return base::Errorf("time zone {} is not in the zone database", kZoneName);
  }
  return {};
}

std::int64_t NewYorkOffsetMs(std::int64_t utc_ms) {
  // FloorDiv sends -1 ms to second -1 rather than 0, so the remainder stays in 0..999.
  const Seconds instant{std::chrono::seconds(FloorDiv(utc_ms, kSecondMs))};
  return static_cast<std::int64_t>(zoneOrStandard().lookup(instant).offset) * kSecondMs;
}

std::int64_t NewYorkLocalToUtc(std::int64_t local_ms) {
  const std::int64_t seconds = FloorDiv(local_ms, kSecondMs);
  // Adding the seconds to the local epoch's civil second gives the wall-clock time cctz looks up.
  const cctz::civil_second wall = cctz::civil_second(1970, 1, 1, 0, 0, 0) + seconds;
  const auto instant = zoneOrStandard().lookup(wall).pre;
  const std::int64_t instant_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(instant.time_since_epoch()).count();
  return instant_seconds * kSecondMs + (local_ms - seconds * kSecondMs);
}

std::int64_t NewYorkLocalDay(std::int64_t utc_ms) {
  // For utc_ms 0 the offset is -5 h, the local time -18000000 ms and the day -1, 1969-12-31.
  return FloorDiv(utc_ms + NewYorkOffsetMs(utc_ms), kDayMs);
}

std::int64_t NewYorkMidnight(std::int64_t local_day) {
  return NewYorkLocalToUtc(local_day * kDayMs);
}

}  // namespace qv::calendar
