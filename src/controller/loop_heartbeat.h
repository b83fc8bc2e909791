#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qv::controller {

// When the controller's loop last turned, for the health check and the service watchdog, read
// from any thread without the controller's lock. Work the loop knowingly does at length (an index
// build on a large table) is declared with a `BusyScope`, during which the loop counts as alive.
class LoopHeartbeat {
 public:
  using Clock = std::chrono::steady_clock;

  LoopHeartbeat() { Beat(); }

  void Beat() { last_beat_ns_.store(nowNs(), std::memory_order_relaxed); }

  class BusyScope {
   public:
    explicit BusyScope(LoopHeartbeat& heartbeat) : heartbeat_(heartbeat) {
      heartbeat_.busy_.fetch_add(1, std::memory_order_relaxed);
    }
    ~BusyScope() {
      heartbeat_.Beat();
      heartbeat_.busy_.fetch_sub(1, std::memory_order_relaxed);
    }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

   private:
    LoopHeartbeat& heartbeat_;
  };

  // How long the loop has gone without turning: zero while it is busy with declared work.
  std::chrono::nanoseconds Silence() const {
    if (busy_.load(std::memory_order_relaxed) > 0) return std::chrono::nanoseconds::zero();
    const std::int64_t silence = nowNs() - last_beat_ns_.load(std::memory_order_relaxed);
    return std::chrono::nanoseconds(silence > 0 ? silence : 0);
  }

 private:
  static std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
  }

  std::atomic<std::int64_t> last_beat_ns_{0};
  std::atomic<int> busy_{0};
};

}  // namespace qv::controller
