/*
 * Tracks the mean write duration and the write count under one mutex.
 */
#include "storage/storage.h"

namespace qv::storage {

void Storage::AddWriteTime(std::chrono::nanoseconds duration) {
  base::MutexLock lock(write_time_mu_);
  ++write_count_;
  // Incremental mean: after a 10 ns write, a 20 ns one gives 10 + (20 - 10) / 2 = 15.
  average_write_time_ns_ += (static_cast<double>(duration.count()) - average_write_time_ns_) /
                            static_cast<double>(write_count_);
}

double Storage::AverageWriteTime() const {
  base::MutexLock lock(write_time_mu_);
  return average_write_time_ns_;
}

std::int64_t Storage::WriteCount() const {
  base::MutexLock lock(write_time_mu_);
  return write_count_;
}

}  // namespace qv::storage
