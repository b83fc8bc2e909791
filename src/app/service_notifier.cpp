#include "app/service_notifier.h"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "log/logger.h"

namespace qv::app {

ServiceNotifier::Settings ServiceNotifier::SettingsFromEnvironment() {
  Settings settings;
  const char* socket = std::getenv("NOTIFY_SOCKET");
  settings.enabled = socket != nullptr && *socket != '\0';
  if (!settings.enabled) return settings;
  // Leaves the variables in place: nothing is started that could inherit them, and the
  // environment is never changed once threads run.
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    settings.watchdog = std::chrono::microseconds(usec);
  }
  return settings;
}

void ServiceNotifier::Ready() {
  if (!settings_.enabled) return;
  {
    base::MutexLock lock(mu_);
    ready_ = true;
  }
  send("READY=1");
}

void ServiceNotifier::Stopping() {
  if (!settings_.enabled) return;
  send("STOPPING=1");
}

void ServiceNotifier::Status(std::string_view line, Clock::time_point now) {
  if (!settings_.enabled) return;
  {
    base::MutexLock lock(mu_);
    if (line == last_status_) return;
    if (last_status_at_ && now - *last_status_at_ < kStatusPeriod) return;
    last_status_ = line;
    last_status_at_ = now;
  }
  std::string message = "STATUS=";
  message += line;
  send(message);
}

void ServiceNotifier::LoopTurn(Clock::time_point now) {
  if (!WatchdogEnabled()) return;
  {
    base::MutexLock lock(mu_);
    if (last_ping_ && now - *last_ping_ < watchdogInForce() / 2) return;
    last_ping_ = now;
  }
  send("WATCHDOG=1");
}

void ServiceNotifier::SetLongWork(bool long_work, Clock::time_point now) {
  if (!settings_.enabled) return;
  std::string message;
  {
    base::MutexLock lock(mu_);
    if (long_work == long_work_) return;
    long_work_ = long_work;
    // A start that builds indexes may take longer than the unit's start timeout allows.
    if (long_work && !ready_) {
      message += fmt::format("EXTEND_TIMEOUT_USEC={}\n", kLongWorkWatchdog.count());
    }
    if (settings_.watchdog) {
      // Setting the interval restarts the watchdog's clock; the keep-alive beside it counts as
      // this turn's.
      message += fmt::format("WATCHDOG=1\nWATCHDOG_USEC={}\n", watchdogInForce().count());
      last_ping_ = now;
    }
  }
  if (!message.empty()) send(message);
}

std::chrono::microseconds ServiceNotifier::watchdogInForce() const {
  return long_work_ ? kLongWorkWatchdog : settings_.watchdog.value_or(kLongWorkWatchdog);
}

void ServiceNotifier::send(const std::string& message) {
  const int sent = sd_notify(0, message.c_str());
  if (sent >= 0) return;
  // Reported once: a service manager that stopped listening does not fill the log.
  {
    base::MutexLock lock(mu_);
    if (reported_failure_) return;
    reported_failure_ = true;
  }
  log::Warnf("Could not notify the service manager: {}",
             std::error_code(-sent, std::generic_category()).message());
}

}  // namespace qv::app
