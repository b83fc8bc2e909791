/*
 * Formats an instant as local wall-clock text, with a trimmed fraction and the zone's offset, for
 * the "updated_at" column.
 */
#include "fetchers/kinds/updated_at.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

namespace qv::fetchers {

std::string UpdatedAtText(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(when.time_since_epoch());
  // Split into whole seconds and a non-negative nanosecond remainder, also before 1970.
  auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
  auto nanos = since_epoch - seconds;
  // The cast truncates toward zero, so 1.5 s before the epoch gives -1 s and -0.5 s. This step
  // turns that into -2 s and +0.5 s, a whole second that localtime_r can take.
  if (nanos < nanoseconds::zero()) {
    seconds -= std::chrono::seconds(1);
    nanos += std::chrono::seconds(1);
  }
  const std::time_t t = seconds.count();
  std::tm local{};
  localtime_r(&t, &local);

  std::string text =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos.count() != 0) {
    std::string fraction = fmt::format("{:09}", nanos.count());
    // 120000000 ns prints as "120000000" and trims to "12". nanos is non-zero here, so at least
    // one digit stays.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += '.';
    text += fraction;
  }
  const long offset_minutes = local.tm_gmtoff / 60;
  // An offset of -330 minutes gives magnitude 330 and "-05:30". Taking the magnitude first keeps /
  // and % from yielding negative parts.
  const long magnitude = std::labs(offset_minutes);
  fmt::format_to(std::back_inserter(text), "{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+',
                 magnitude / 60, magnitude % 60);
  return text;
}

std::string UpdatedAtNow() {
  return UpdatedAtText(std::chrono::system_clock::now());
}

}  // namespace qv::fetchers
