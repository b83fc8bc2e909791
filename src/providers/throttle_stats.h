#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/fetcher_category.h"

namespace qv::providers {

// Row kinds and lanes share one category type.
using config::FetcherCategory;

// Process-wide throttle statistics: how long requests waited for their lane slots and how many
// were sent, per provider label and category, reported as one table per provider every period.
//
// Thread safety: ObserveSleep and ObserveFire take no lock and never wait (find-or-create on an
// append-only list, then atomic additions); everything here may be called from any thread.

// Records one lane reservation and its wait (zero waits count too).
void ObserveSleep(std::string_view provider, FetcherCategory category, std::chrono::nanoseconds wait);
// Records one request sent.
void ObserveFire(std::string_view provider, FetcherCategory category);

// Starts the printer thread once per process; a period of zero or less means 10 s. Later calls,
// also after StopSleepStatsPrinter, do nothing.
void StartSleepStatsPrinter(std::chrono::nanoseconds period);
// Stops the printer and waits for it to end; a second call, or one without a printer, does nothing.
void StopSleepStatsPrinter();

// One line of a provider's table.
struct ThrottleStatsEntry {
  FetcherCategory cat;
  std::chrono::nanoseconds avgSleep;
  std::int64_t fires;
  std::chrono::nanoseconds avgRate;
};

// "[THROTTLE STATS] <label> (window=<w>)\n" followed by the column-aligned table of `entries`
// (sorted here by category), one "\n"-terminated line each.
std::string FormatThrottleStats(std::string_view label, std::chrono::nanoseconds window,
                                std::vector<ThrottleStatsEntry> entries);

// Takes and zeroes every counter, and logs one table per provider that had any activity in the
// window (a window of zero or less counts as 1 s). Called by the printer; public for tests.
void printAndReset(std::chrono::nanoseconds window);

// A duration rounded to a unit that suits its size (100 ns below 1 µs, 10 µs below 1 ms, 100 µs
// below 1 s, else 1 ms) in the log's duration text; "0" for zero or less.
std::string fmtDurationShort(std::chrono::nanoseconds d);

// Pads every tab-terminated cell with blanks to the width of its column's widest cell plus
// `padding`; the last cell of a line is left as it is. Widths count UTF-8 characters.
std::string AlignColumns(std::string_view text, std::size_t padding = 2);

}  // namespace qv::providers
