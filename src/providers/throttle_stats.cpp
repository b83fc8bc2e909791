/*
 * Counts, per provider and category, how long callers slept and how often requests fired. Each
 * pair has counters in a node of a process-wide append-only list, and observers add to them with
 * relaxed atomics and no lock. A background thread, started once, wakes each period and calls
 * printAndReset. That call zeroes every counter and turns it into averages. It also logs one
 * aligned table per provider that had activity.
 */
#include "providers/throttle_stats.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/append_only_list.h"
#include "base/mutex.h"
#include "base/text.h"
#include "log/logger.h"

namespace qv::providers {
namespace {

using std::chrono::nanoseconds;

// One (provider, category) key with its counters for the current window.
struct StatsNode {
  StatsNode(std::string_view provider_label, FetcherCategory category)
      : provider(provider_label), cat(category) {}
  const std::string provider;
  const FetcherCategory cat;
  // Written by ObserveSleep and ObserveFire; printAndReset reads them and sets them back to zero.
  std::atomic<std::int64_t> total_nanos{0};
  std::atomic<std::int64_t> count{0};
  std::atomic<std::int64_t> fires{0};
  StatsNode* next = nullptr;
};

base::AppendOnlyList<StatsNode>& statsNodes() {
  static auto* nodes = new base::AppendOnlyList<StatsNode>();  // outlives every thread using it
  return *nodes;
}

// Matches on both category and provider; the factory builds a node only when no node matches.
StatsNode& findOrCreate(std::string_view provider, FetcherCategory cat) {
  return statsNodes().FindOrCreate(
      [&](const StatsNode& node) { return node.cat == cat && node.provider == provider; },
      [&] { return std::make_unique<StatsNode>(provider, cat); });
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), that is, code points: "é" is
// two bytes but length 1.
std::size_t utf8Length(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

struct Printer {
  base::Mutex mu;
  std::optional<std::jthread> thread GUARDED_BY(mu);
  std::once_flag started;
};

Printer& printer() {
  static Printer* instance = new Printer();  // outlives every thread that may use it
  return *instance;
}

void runPrinter(const std::stop_token& stop, nanoseconds period) {
  using Clock = std::chrono::steady_clock;
  std::mutex wait_mu;
  std::condition_variable_any wake;
  Clock::time_point last = Clock::now();
  Clock::time_point next_tick = last + period;
  std::unique_lock lock(wait_mu);
  // The predicate is always false, and no code notifies `wake`, so the wait ends only at
  // `next_tick` or on a stop request; the stop check tells the two apart.
  while (!wake.wait_until(lock, stop, next_tick, [] { return false; })) {
    if (stop.stop_requested()) return;
    const Clock::time_point now = Clock::now();
    // The window is the real elapsed time, not the nominal period, so rates stay right when a tick
    // runs late.
    printAndReset(std::chrono::duration_cast<nanoseconds>(now - last));
    last = now;
    next_tick += period;
    // After a stall, ticks restart from now instead of firing once for each missed period.
    if (next_tick <= now) next_tick = now + period;
  }
}

}  // namespace

void ObserveSleep(std::string_view provider, FetcherCategory category, nanoseconds wait) {
  StatsNode& node = findOrCreate(provider, category);
  node.total_nanos.fetch_add(wait.count(), std::memory_order_relaxed);
  node.count.fetch_add(1, std::memory_order_relaxed);
}

void ObserveFire(std::string_view provider, FetcherCategory category) {
  findOrCreate(provider, category).fires.fetch_add(1, std::memory_order_relaxed);
}

void StartSleepStatsPrinter(nanoseconds period) {
  // A zero or negative period becomes ten seconds.
  if (period <= nanoseconds::zero()) period = std::chrono::seconds(10);
  Printer& p = printer();
  // Only the first call starts a thread; later calls, even with another period or after a stop, do
  // nothing.
  std::call_once(p.started, [&p, period] {
    base::MutexLock lock(p.mu);
    p.thread.emplace([period](const std::stop_token& stop) { runPrinter(stop, period); });
  });
}

void StopSleepStatsPrinter() {
  std::optional<std::jthread> stopping;
  {
    Printer& p = printer();
    base::MutexLock lock(p.mu);
    if (p.thread) p.thread->request_stop();
    // The thread is moved out under the lock; the jthread's destructor at scope end requests stop
    // and joins.
    stopping.swap(p.thread);
  }
  // Joined outside the lock; a print already under way finishes first.
}

std::string FormatThrottleStats(std::string_view label, nanoseconds window,
                                std::vector<ThrottleStatsEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const ThrottleStatsEntry& a, const ThrottleStatsEntry& b) {
              return static_cast<int>(a.cat) < static_cast<int>(b.cat);
            });
  std::string table =
      "CATEGORY\tAVG THROTTLE\tFIRES\tAVERAGE RATE\n--------\t---------\t-----\t---\n";
  for (const ThrottleStatsEntry& entry : entries) {
    table +=
        fmt::format("{}\t{}\t{}\t{}\n", config::FetcherCategoryText(entry.cat),
                    fmtDurationShort(entry.avgSleep), entry.fires, fmtDurationShort(entry.avgRate));
  }
  return fmt::format("[THROTTLE STATS] {} (window={})\n", label, fmtDurationShort(window)) +
         AlignColumns(table);
}

void printAndReset(nanoseconds window) {
  // Zero or negative windows count as one second.
  if (window <= nanoseconds::zero()) window = std::chrono::seconds(1);
  std::map<std::string, std::vector<ThrottleStatsEntry>> by_provider;
  statsNodes().ForEach([&](StatsNode& node) {
    // The three exchanges are separate, so a sleep observed between them can have its total
    // counted in this window and its count in the next.
    const std::int64_t total = node.total_nanos.exchange(0, std::memory_order_relaxed);
    const std::int64_t count = node.count.exchange(0, std::memory_order_relaxed);
    const std::int64_t fires = node.fires.exchange(0, std::memory_order_relaxed);
    // A total of 30ms over 3 sleeps gives an average of 10ms; 5 fires in a 10s window give an
    // average gap of 2s between fires.
    by_provider[node.provider].push_back(
        ThrottleStatsEntry{node.cat, nanoseconds(count > 0 ? total / count : 0), fires,
                           nanoseconds(fires > 0 ? window.count() / fires : 0)});
  });
  for (auto& [label, entries] : by_provider) {
    // Providers with no fires and no sleep in the window are skipped; their counters were reset
    // all the same.
    const bool active =
        std::any_of(entries.begin(), entries.end(), [](const ThrottleStatsEntry& e) {
          return e.fires > 0 || e.avgSleep > nanoseconds::zero();
        });
    if (!active) continue;
    std::fputs("\n", stdout);
    std::fflush(stdout);
    log::Infof("{}", FormatThrottleStats(label, window, std::move(entries)));
  }
}

std::string fmtDurationShort(nanoseconds d) {
  if (d <= nanoseconds::zero()) return "0";
  // Rounds to 100ns below 1µs, 10µs below 1ms, 100µs below 1s, else 1ms. For example, 1,234,567ns
  // becomes (1,234,567 + 50,000) / 100,000 × 100,000 = 1.2ms.
  std::int64_t unit = 1'000'000;
  if (d.count() < 1'000) {
    unit = 100;
  } else if (d.count() < 1'000'000) {
    unit = 10'000;
  } else if (d.count() < 1'000'000'000) {
    unit = 100'000;
  }
  const std::int64_t rounded = (d.count() + unit / 2) / unit * unit;
  return base::FormatDuration(nanoseconds(rounded));
}

// Splits the text into lines and each line into tab-separated cells. Every cell but the last of
// its line is padded to its column's widest cell plus `padding`, with width counted in code
// points. The last cell stays as it is.
std::string AlignColumns(std::string_view text, std::size_t padding) {
  std::vector<std::vector<std::string_view>> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const bool has_newline = end != std::string_view::npos;
    if (!has_newline) end = text.size();
    std::vector<std::string_view> cells;
    std::string_view line = text.substr(pos, end - pos);
    for (std::size_t tab; (tab = line.find('\t')) != std::string_view::npos;
         line.remove_prefix(tab + 1)) {
      cells.push_back(line.substr(0, tab));
    }
    cells.push_back(line);  // the last cell, not tab-terminated
    lines.push_back(std::move(cells));
    pos = has_newline ? end + 1 : end;
  }
  std::vector<std::size_t> widths;
  for (const auto& cells : lines) {
    // The last cell of each line does not widen its column, so a long trailing cell leaves the
    // other rows unpadded.
    for (std::size_t i = 0; i + 1 < cells.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], utf8Length(cells[i]));
    }
  }
  std::string out;
  for (std::size_t l = 0; l < lines.size(); ++l) {
    const auto& cells = lines[l];
    for (std::size_t i = 0; i + 1 < cells.size(); ++i) {
      out.append(cells[i]);
      out.append(widths[i] + padding - utf8Length(cells[i]), ' ');
    }
    out.append(cells.back());
    // A newline follows each line except the last, which gets one only when the input ended with a
    // newline.
    if (l + 1 < lines.size() || (!text.empty() && text.back() == '\n')) out.push_back('\n');
  }
  return out;
}

}  // namespace qv::providers
