#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

namespace qv::metrics {

// A latency histogram with fixed buckets, filled without a lock from any thread.
class LatencyHistogram {
 public:
  // Upper bounds of the buckets, in seconds: 1 ms to 60 s, roughly ×2.5 apart.
  static constexpr std::array<double, 14> kBoundsSeconds = {
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 60};

  void Observe(std::chrono::nanoseconds duration);

  // The buckets as the exposition format wants them: each count includes the buckets below it,
  // and `count` (the +Inf bucket) every observation.
  struct Reading {
    std::vector<std::int64_t> cumulative;  // one per bound
    std::int64_t count = 0;
    double sum_seconds = 0;
  };
  Reading Read() const;

 private:
  std::array<std::atomic<std::int64_t>, kBoundsSeconds.size() + 1> buckets_{};  // last: above all
  std::atomic<std::int64_t> sum_ns_{0};
};

// How long the writer took for each batch it wrote.
LatencyHistogram& WriteBatchLatency();

}  // namespace qv::metrics
