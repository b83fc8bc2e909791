/*
 * Draws random faults for a storm from a fixed catalogue, under a mutex. Set clamps the share,
 * reseeds the generator and zeroes the counts. Draw counts the request, rolls against the share,
 * then picks uniformly from the transport faults plus the request's provider's own. Because the
 * draws are taken in call order, the same seed and request order give the same faults.
 */
#include "fake_provider/fault_storm.h"

#include <array>
#include <chrono>
#include <span>

namespace qv::fake {
namespace {

using std::chrono::milliseconds;

Fault status(int code, int retry_after_seconds = -1) {
  return {.kind = FaultKind::kStatus, .status = code, .retry_after_seconds = retry_after_seconds};
}
Fault gateway(int code, int retry_after_seconds = -1) {
  return {
      .kind = FaultKind::kHtmlStatus, .status = code, .retry_after_seconds = retry_after_seconds};
}
Fault timed(FaultKind kind, milliseconds delay) {
  return {.kind = kind, .delay = delay};
}
Fault plain(FaultKind kind) {
  return {.kind = kind};
}

// Faults both providers' paths may meet.
const std::array<Fault, 12> kTransportFaults = {
    status(429),
    status(429, 1),
    status(500),
    status(503, 1),
    gateway(502),
    gateway(504, 1),
    plain(FaultKind::kResetText),
    timed(FaultKind::kStall, milliseconds(1500)),
    timed(FaultKind::kSlow, milliseconds(800)),
    plain(FaultKind::kResetMidBody),
    plain(FaultKind::kTruncate),
    plain(FaultKind::kMalformed),
};
const std::array<Fault, 1> kPolygonFaults = {plain(FaultKind::kRepeatNextUrl)};
const std::array<Fault, 2> kAlphaVantageFaults = {plain(FaultKind::kAVNote),
                                                  plain(FaultKind::kAVPerSecondLimit)};

}  // namespace

void FaultStorm::Set(double share, std::uint64_t seed) {
  base::MutexLock lock(mu_);
  // Clamps to [0, 1]: 1.5 becomes 1 and breaks every request, while -0.2 becomes 0 and ends the
  // storm.
  share_ = share < 0 ? 0 : share > 1 ? 1 : share;
  random_.seed(seed);
  counts_ = {};
}

std::optional<Fault> FaultStorm::Draw(std::string_view path) {
  const bool alpha_vantage = path == "/query";
  const std::span<const Fault> own =
      alpha_vantage ? std::span<const Fault>(kAlphaVantageFaults) : kPolygonFaults;
  base::MutexLock lock(mu_);
  // With no storm, requests are not counted and the generator is left untouched.
  if (share_ <= 0) return std::nullopt;
  ++counts_.requests;
  // With share 0.25, a request is broken only when the draw in [0, 1) is below 0.25.
  if (std::uniform_real_distribution<double>(0, 1)(random_) >= share_) return std::nullopt;
  ++counts_.faults;
  // Alpha Vantage has 12 + 2 = 14 candidates and Polygon has 12 + 1 = 13; any pick of 12 or more
  // indexes the provider's own list.
  std::size_t pick = std::uniform_int_distribution<std::size_t>(
      0, kTransportFaults.size() + own.size() - 1)(random_);
  Fault fault =
      pick < kTransportFaults.size() ? kTransportFaults[pick] : own[pick - kTransportFaults.size()];
  fault.path = std::string(path);
  return fault;
}

StormCounts FaultStorm::Counts() const {
  base::MutexLock lock(mu_);
  return counts_;
}

}  // namespace qv::fake
