#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string_view>

#include "base/mutex.h"
#include "fake_provider/fake_provider.h"

namespace qv::fake {

// How much a storm has done since it was last set.
struct StormCounts {
  std::int64_t requests = 0;  // provider requests seen while a storm was set
  std::int64_t faults = 0;    // of those, how many were broken
};

// Faults drawn at random: while a storm is set, each provider request is broken, with the storm's
// probability, by one fault drawn from the transient faults a real provider or the network in
// front of it shows (rate limits with and without Retry-After, 5xx and gateway pages, resets,
// stalls, slow and cut bodies, malformed bodies, Alpha Vantage's per-minute and per-second limit
// notices, a next-page link that repeats the page). Faults that a client must not retry away
// (refused keys, the daily quota, "no data") are left out. The draws follow the seed, so a storm
// is repeatable for the same sequence of requests.
//
// Thread safety: all methods may be called from any thread.
class FaultStorm {
 public:
  // Starts a storm breaking `share` (0..1) of the requests, or ends it with 0; counts restart.
  void Set(double share, std::uint64_t seed);
  // The fault for one request to `path` ("/query" is Alpha Vantage's), or none.
  std::optional<Fault> Draw(std::string_view path);
  StormCounts Counts() const;

 private:
  mutable base::Mutex mu_;
  double share_ GUARDED_BY(mu_) = 0;
  std::mt19937_64 random_ GUARDED_BY(mu_);
  StormCounts counts_ GUARDED_BY(mu_);
};

}  // namespace qv::fake
