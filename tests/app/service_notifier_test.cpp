/*
 * Tests ServiceNotifier, which sends systemd-style notifications to the socket named in
 * NOTIFY_SOCKET: readiness, status text, watchdog keep-alives, timeout extensions and stopping.
 * The fixture points that variable at a temporary socket, and Received collects whatever has
 * arrived without waiting. Every time is passed in explicitly as an offset from t0_, so the
 * throttling rules are checked without sleeping.
 */
#include "app/service_notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "support/notify_socket.h"
#include "support/temp_dir.h"

namespace qv::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Clock = ServiceNotifier::Clock;

// A notification socket named in this process's environment, as systemd would name one.
class ServiceNotifierTest : public ::testing::Test {
 protected:
  ServiceNotifierTest() : socket_(dir_ / "notify") {
    // The final argument 1 overwrites any NOTIFY_SOCKET the test process inherited.
    setenv("NOTIFY_SOCKET", socket_.Path().c_str(), 1);
  }
  ~ServiceNotifierTest() override {
    // All three variables are unset so that no watchdog setting leaks into the next test.
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) unsetenv(name);
  }

  // Every message sent so far (a notification is queued before sd_notify returns).
  std::vector<std::string> Received() {
    std::vector<std::string> messages;
    while (auto message = socket_.Receive(0ms)) messages.push_back(std::move(*message));
    return messages;
  }

  testing::TempDir dir_;
  testing::NotifySocket socket_;
  const Clock::time_point t0_ = Clock::now();
};

TEST_F(ServiceNotifierTest, SettingsFollowTheEnvironment) {
  struct Case {
    const char* name;
    bool socket;
    const char* watchdog_usec;
    std::string watchdog_pid;
    bool enabled;
    std::optional<std::chrono::microseconds> watchdog;
  };
  const std::string own_pid = std::to_string(getpid());
  // WATCHDOG_USEC counts microseconds, so 2000000 gives 2s. A WATCHDOG_PID naming another process
  // turns the watchdog off while leaving notifications on. Without a socket, nothing is enabled
  // even when a watchdog is set.
  const Case cases[] = {
      {"no socket", false, "2000000", "", false, std::nullopt},
      {"socket without watchdog", true, nullptr, "", true, std::nullopt},
      {"watchdog for any process", true, "2000000", "", true, 2s},
      {"watchdog for this process", true, "2000000", own_pid, true, 2s},
      {"watchdog for another process", true, "2000000", std::to_string(getpid() + 1), true,
       std::nullopt},
  };
  for (const Case& c : cases) {
    if (!c.socket) unsetenv("NOTIFY_SOCKET");
    if (c.watchdog_usec) setenv("WATCHDOG_USEC", c.watchdog_usec, 1);
    if (!c.watchdog_pid.empty()) setenv("WATCHDOG_PID", c.watchdog_pid.c_str(), 1);
    const ServiceNotifier::Settings settings = ServiceNotifier::SettingsFromEnvironment();
    EXPECT_EQ(settings.enabled, c.enabled) << c.name;
    EXPECT_EQ(settings.watchdog, c.watchdog) << c.name;
    // The last three lines restore the fixture's baseline, so no case sees another case's
    // variables.
    setenv("NOTIFY_SOCKET", socket_.Path().c_str(), 1);
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
  }
}

TEST_F(ServiceNotifierTest, DisabledNotifierSendsNothing) {
  // The 1s watchdog would otherwise call for keep-alives, but a disabled notifier stays silent on
  // every call, Stopping included.
  ServiceNotifier notifier(ServiceNotifier::Settings{false, 1s});
  notifier.Ready();
  notifier.Status("1 fetcher", t0_);
  notifier.LoopTurn(t0_);
  notifier.SetLongWork(true, t0_);
  notifier.Stopping();
  EXPECT_THAT(Received(), ElementsAre());
}

TEST_F(ServiceNotifierTest, KeepAliveAtMostEveryHalfInterval) {
  ServiceNotifier notifier(ServiceNotifier::Settings{true, 1s});
  // With a 1s watchdog, a keep-alive is due once 500ms have passed since the last one. So one is
  // sent at 0, skipped at 100 and 499, sent at 500, skipped at 700, and sent at 1001.
  for (auto at : {0ms, 100ms, 499ms, 500ms, 700ms, 1001ms}) notifier.LoopTurn(t0_ + at);
  EXPECT_THAT(Received(), ElementsAre("WATCHDOG=1", "WATCHDOG=1", "WATCHDOG=1"));
}

TEST_F(ServiceNotifierTest, LongWorkStretchesTheWatchdogUntilItEnds) {
  ServiceNotifier notifier(ServiceNotifier::Settings{true, 1s});
  // This first turn sends the plain keep-alive.
  notifier.LoopTurn(t0_);
  // During the start: the start timeout is stretched as well.
  notifier.SetLongWork(true, t0_ + 1s);
  notifier.SetLongWork(true, t0_ + 2s);  // unchanged: nothing to say
  notifier.LoopTurn(t0_ + 10min);        // well within half the long interval
  // Ending the long work restores the 1s interval with a keep-alive. A turn 400ms later then sends
  // nothing, and one 500ms later sends a keep-alive.
  notifier.SetLongWork(false, t0_ + 20min);
  notifier.LoopTurn(t0_ + 20min + 400ms);
  notifier.LoopTurn(t0_ + 20min + 500ms);
  notifier.Ready();
  // After Ready, the start is over, so a new stretch of long work sends the longer WATCHDOG_USEC
  // without EXTEND_TIMEOUT_USEC.
  notifier.SetLongWork(true, t0_ + 21min);
  EXPECT_THAT(Received(),
              ElementsAre("WATCHDOG=1",
                          "EXTEND_TIMEOUT_USEC=3600000000\nWATCHDOG=1\nWATCHDOG_USEC=3600000000\n",
                          "WATCHDOG=1\nWATCHDOG_USEC=1000000\n", "WATCHDOG=1", "READY=1",
                          "WATCHDOG=1\nWATCHDOG_USEC=3600000000\n"));
}

TEST_F(ServiceNotifierTest, LongWorkWithoutWatchdogOnlyStretchesTheStart) {
  ServiceNotifier notifier(ServiceNotifier::Settings{true, std::nullopt});
  notifier.LoopTurn(t0_);
  // Without a watchdog, only the start timeout is extended. Ending the long work sends nothing,
  // and after Ready a new stretch sends nothing either.
  notifier.SetLongWork(true, t0_);
  notifier.SetLongWork(false, t0_ + 1s);
  notifier.Ready();
  notifier.SetLongWork(true, t0_ + 2s);
  EXPECT_THAT(Received(), ElementsAre("EXTEND_TIMEOUT_USEC=3600000000\n", "READY=1"));
}

TEST_F(ServiceNotifierTest, StatusGoesOutWhenChangedAtMostOncePerPeriod) {
  ServiceNotifier notifier(ServiceNotifier::Settings{true, std::nullopt});
  // Status text goes out only when it has changed and enough time has passed since the last one
  // sent. So "b" at 5001ms is sent, "c" at 5500ms is held back, and the same "c" at 6001ms, 1000ms
  // after "b", is sent.
  notifier.Status("a", t0_);
  notifier.Status("a", t0_ + 5s);        // unchanged
  notifier.Status("b", t0_ + 5s + 1ms);  // changed
  notifier.Status("c", t0_ + 5500ms);    // too soon after "b"
  notifier.Status("c", t0_ + 6001ms);
  notifier.Stopping();
  EXPECT_THAT(Received(), ElementsAre("STATUS=a", "STATUS=b", "STATUS=c", "STOPPING=1"));
}

}  // namespace
}  // namespace qv::app
