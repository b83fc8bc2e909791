/*
 * Turns the controller's runtime status into what the service manager sees: a one-line summary,
 * plus a long-work flag while indexes are built. Both reach the notifier through a sink wrapped
 * around the next one. Counts shrink to one decimal with a k, M or B suffix, and byte sizes to kB,
 * MB or GB.
 */
#include "app/service_status.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "fetchers/engine/fetch_job.h"

namespace qv::app {
namespace {

// 950, 12.3k, 3.1M, 2.0B (or with units: 950 B, 12.3 kB, ...): a glance needs no more.
std::string shortNumber(std::int64_t n, std::string_view separator,
                        const std::array<std::string_view, 4>& units) {
  // Below 1000, negatives included, the number prints whole; the separator goes in only when the
  // smallest unit has text, so a count gives "950" and a size gives "950 B".
  if (n < 1000) return fmt::format("{}{}{}", n, units[0].empty() ? "" : separator, units[0]);
  double value = static_cast<double>(n);
  std::size_t unit = 0;
  // Stops where the rounded figure stays below 1000 ("1000.0k" reads as "1.0M").
  while (unit + 1 < units.size() && (unit == 0 || value >= 999.95)) {
    value /= 1000;
    ++unit;
  }
  return fmt::format("{:.1f}{}{}", value, separator, units[unit]);
}

std::string shortCount(std::int64_t n) {
  return shortNumber(n, "", {"", "k", "M", "B"});
}

std::string shortBytes(std::int64_t n) {
  return shortNumber(n, " ", {"B", "kB", "MB", "GB"});
}

}  // namespace

std::string StatusLine(const controller::RuntimeStatus& status) {
  int running = 0;
  int failing = 0;
  int paused = 0;
  for (const controller::StatusInfo& fetcher : status.Statuses) {
    if (fetcher.State == fetchers::kPhasePaused) ++paused;
    if (controller::IsAtWork(fetcher.State)) ++running;
    // A fetcher with an error set counts as failing whatever its phase.
    if (fetcher.LastError) ++failing;
  }
  std::int64_t rows = 0;
  for (const controller::RowInfo& table : status.Rows)
    rows += std::max<std::int64_t>(0, table.ApproxRows);

  const std::size_t fetchers = status.Statuses.size();
  std::string line = fmt::format("{} fetcher{}, {} running, {} failing", fetchers,
                                 fetchers == 1 ? "" : "s", running, failing);
  if (paused > 0) line += fmt::format(", {} paused", paused);
  line += fmt::format(", {} row{}, database {}", shortCount(rows), rows == 1 ? "" : "s",
                      shortBytes(status.TotalDatabaseSize + status.WalFileSize));
  return line;
}

bool BuildingIndexes(const controller::RuntimeStatus& status) {
  return std::any_of(status.Statuses.begin(), status.Statuses.end(),
                     [](const controller::StatusInfo& fetcher) {
                       return fetcher.State == fetchers::kPhaseIndexing;
                     });
}

controller::RuntimeStatusSink ReportingTo(ServiceNotifier& notifier,
                                          controller::RuntimeStatusSink next) {
  return [&notifier, next = std::move(next)](controller::RuntimeStatus status) {
    // The notifier itself drops a status line that repeats the last one or comes too soon after
    // it.
    notifier.SetLongWork(BuildingIndexes(status));
    notifier.Status(StatusLine(status));
    next(std::move(status));
  };
}

}  // namespace qv::app
