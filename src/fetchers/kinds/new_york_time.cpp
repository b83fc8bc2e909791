#include "fetchers/kinds/new_york_time.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "calendar/new_york_clock.h"

namespace qv::fetchers {
namespace {

constexpr std::string_view kZoneName = "America/New_York";

// The number written with exactly `width` digits at `pos`, or nothing.
std::optional<int> digitsAt(std::string_view text, std::size_t pos, std::size_t width) {
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The wall-clock time written in `text`, or nothing when the layout or a field is wrong.
std::optional<cctz::civil_second> parseWallTime(std::string_view text) {
  constexpr std::size_t kDateLength = 10;      // YYYY-MM-DD
  constexpr std::size_t kDateTimeLength = 19;  // YYYY-MM-DD HH:MM:SS
  if (text.size() != kDateLength && text.size() != kDateTimeLength) return std::nullopt;
  if (text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto year = digitsAt(text, 0, 4);
  const auto month = digitsAt(text, 5, 2);
  const auto day = digitsAt(text, 8, 2);
  if (!year || !month || !day) return std::nullopt;

  int hour = 0, minute = 0, second = 0;
  if (text.size() == kDateTimeLength) {
    if (text[10] != ' ' || text[13] != ':' || text[16] != ':') return std::nullopt;
    const auto h = digitsAt(text, 11, 2);
    const auto m = digitsAt(text, 14, 2);
    const auto s = digitsAt(text, 17, 2);
    if (!h || !m || !s) return std::nullopt;
    hour = *h, minute = *m, second = *s;
  }

  // civil_second normalises out-of-range fields (month 13 becomes January of the next year); a
  // field that changed on the way was out of range.
  const cctz::civil_second wall(*year, *month, *day, hour, minute, second);
  if (wall.year() != *year || wall.month() != *month || wall.day() != *day || wall.hour() != hour ||
      wall.minute() != minute || wall.second() != second) {
    return std::nullopt;
  }
  return wall;
}

std::string notATime(std::string_view text) {
  return fmt::format(
      "bar time \"{}\": not a New York time of the form YYYY-MM-DD HH:MM:SS or YYYY-MM-DD", text);
}

std::string noZone(std::string_view text) {
  return fmt::format("bar time \"{}\": time zone {} is not in the zone database", text, kZoneName);
}

// `pre` applies the offset in force before a transition: the earlier of two repeated instants,
// and standard time for a skipped wall time.
std::int64_t unixMillis(const cctz::time_zone& zone, const cctz::civil_second& wall) {
  const auto instant = zone.lookup(wall).pre;
  return std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count();
}

}  // namespace

base::Result<std::int64_t> NewYorkTimeToUnixMillis(std::string_view text) {
  const auto wall = parseWallTime(text);
  if (!wall) return base::Error(notATime(text));
  const cctz::time_zone* zone = calendar::NewYorkZone();
  if (!zone) return base::Error(noZone(text));
  return unixMillis(*zone, *wall);
}

base::Result<storage::TimeSpan> NewYorkCalendarPeriod(std::string_view text,
                                                      CalendarPeriod period) {
  const auto wall = parseWallTime(text);
  if (!wall) return base::Error(notATime(text));
  const cctz::time_zone* zone = calendar::NewYorkZone();
  if (!zone) return base::Error(noZone(text));
  const cctz::civil_day day(*wall);
  cctz::civil_day first;
  cctz::civil_day next;
  if (period == CalendarPeriod::kWeek) {
    first = day - static_cast<int>(cctz::get_weekday(day));  // cctz counts from Monday, 0
    next = first + 7;
  } else {
    const cctz::civil_month month(day);
    first = cctz::civil_day(month);
    next = cctz::civil_day(month + 1);
  }
  return storage::TimeSpan{unixMillis(*zone, cctz::civil_second(first)),
                           unixMillis(*zone, cctz::civil_second(next))};
}

}  // namespace qv::fetchers
