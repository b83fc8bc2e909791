/*
 * Counts durations into fixed latency buckets and sums them, using only relaxed atomics so any
 * thread may observe. Read converts the per-bucket counts into the cumulative shape the exposition
 * format expects. The loads are independent, so a Reading taken during concurrent observations may
 * not be one consistent snapshot.
 */
#include "metrics/histogram.h"

#include <algorithm>

namespace qv::metrics {

void LatencyHistogram::Observe(std::chrono::nanoseconds duration) {
  const double seconds = std::chrono::duration<double>(duration).count();
  // lower_bound picks the first bound not below the value, so a value equal to a bound is counted
  // in it. For example, 3 ms lands at index 2 (0.005), and anything over 60 s lands at index 14,
  // the overflow slot.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(kBoundsSeconds.begin(), kBoundsSeconds.end(), seconds) -
      kBoundsSeconds.begin());
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  // The sum is kept in integer nanoseconds and converted to seconds only when read.
  sum_ns_.fetch_add(duration.count(), std::memory_order_relaxed);
}

LatencyHistogram::Reading LatencyHistogram::Read() const {
  Reading reading;
  reading.cumulative.reserve(kBoundsSeconds.size());
  std::int64_t running = 0;
  for (std::size_t i = 0; i < kBoundsSeconds.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    reading.cumulative.push_back(running);
  }
  // The overflow slot is left out of every cumulative entry and added only to the total.
  reading.count = running + buckets_.back().load(std::memory_order_relaxed);
  reading.sum_seconds = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  return reading;
}

LatencyHistogram& WriteBatchLatency() {
  static auto* histogram = new LatencyHistogram();  // the writer may observe until exit
  return *histogram;
}

}  // namespace qv::metrics
