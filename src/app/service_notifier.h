#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace qv::app {

// Tells systemd how the service stands, over the socket a unit of Type=notify names in
// $NOTIFY_SOCKET: ready once the HTTP port listens, stopping when the shutdown begins, a one-line
// status for `systemctl status`, and the watchdog's keep-alive while the controller loop turns.
// Without $NOTIFY_SOCKET (started by hand, in a terminal) every call does nothing.
//
// Thread safety: every operation may be called from any thread. Messages are sent without the
// lock held.
class ServiceNotifier {
 public:
  using Clock = std::chrono::steady_clock;

  // How long the watchdog waits while the controller does work that holds its loop up for long
  // (an index build over a large table), instead of the unit's WatchdogSec.
  static constexpr std::chrono::microseconds kLongWorkWatchdog = std::chrono::hours(1);
  // STATUS lines go out at most this often; a change in between waits for the next one.
  static constexpr std::chrono::seconds kStatusPeriod{1};

  struct Settings {
    bool enabled = false;  // a notification socket is set
    // The unit's watchdog interval, when its watchdog watches this process.
    std::optional<std::chrono::microseconds> watchdog;
  };
  // $NOTIFY_SOCKET, and $WATCHDOG_USEC when $WATCHDOG_PID is unset or names this process.
  static Settings SettingsFromEnvironment();

  explicit ServiceNotifier(Settings settings) : settings_(settings) {}
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  bool Enabled() const { return settings_.enabled; }
  bool WatchdogEnabled() const { return settings_.enabled && settings_.watchdog.has_value(); }

  // READY=1: the service is serving.
  void Ready() EXCLUDES(mu_);
  // STOPPING=1: the shutdown sequence has begun.
  void Stopping();
  // STATUS=<line>, when it differs from the last line sent and kStatusPeriod has passed since.
  void Status(std::string_view line, Clock::time_point now = Clock::now()) EXCLUDES(mu_);
  // One turn of the watched loop: WATCHDOG=1 when half the watchdog interval in force has passed
  // since the last keep-alive.
  void LoopTurn(Clock::time_point now = Clock::now()) EXCLUDES(mu_);
  // Whether the loop is busy with long work. While it is, the watchdog waits kLongWorkWatchdog
  // (and a start still under way is given as long); afterwards the unit's interval is back.
  void SetLongWork(bool long_work, Clock::time_point now = Clock::now()) EXCLUDES(mu_);

 private:
  void send(const std::string& message);
  std::chrono::microseconds watchdogInForce() const REQUIRES(mu_);

  // Constant after construction.
  const Settings settings_;

  mutable base::Mutex mu_;
  bool ready_ GUARDED_BY(mu_) = false;
  bool long_work_ GUARDED_BY(mu_) = false;
  std::optional<Clock::time_point> last_ping_ GUARDED_BY(mu_);
  std::string last_status_ GUARDED_BY(mu_);
  std::optional<Clock::time_point> last_status_at_ GUARDED_BY(mu_);
  bool reported_failure_ GUARDED_BY(mu_) = false;
};

}  // namespace qv::app
