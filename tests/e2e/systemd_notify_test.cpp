// The real service binary under a service manager: what it reports on the notification socket
// that a unit of Type=notify names in $NOTIFY_SOCKET, with the unit's watchdog on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "http_e2e_client.h"
#include "service_harness.h"
#include "support/notify_socket.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;

// The messages of one service run, in arrival order.
class Notifications {
 public:
  explicit Notifications(testing::NotifySocket& socket) : socket_(socket) {}

  // Receives until a message matches `pattern` (searching those already received from `from`
  // on); its index, or nothing when none arrives within `limit`.
  std::optional<std::size_t> WaitFor(const std::string& pattern, std::size_t from = 0,
                                     std::chrono::milliseconds limit = 30s) {
    const std::regex expression(pattern);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t i = from;; ++i) {
      while (i == messages_.size()) {
        const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()),
                                   0ms);
        std::optional<std::string> message = socket_.Receive(left);
        if (!message) return std::nullopt;
        messages_.push_back(std::move(*message));
      }
      if (std::regex_match(messages_[i], expression)) return i;
    }
  }

  const std::vector<std::string>& Messages() const { return messages_; }

 private:
  testing::NotifySocket& socket_;
  std::vector<std::string> messages_;
};

TEST(SystemdNotifyTest, ReadyStatusWatchdogAndStopping) {
  FakeProviderProcess fake;
  testing::TempDir dir;
  std::ofstream(dir / "quorvane-config.json") << ServiceConfig(
      {R"({"type":"tickerslist","provider_id":"polygon","indexes":[],"should_keep_updated":true,)"
       R"("metadata":{"specific_tickers":["AAPL","MSFT"],"maxItems":0}})"},
      "info");
  testing::NotifySocket socket(dir / "notify");
  Notifications notifications(socket);
  // A 400 ms watchdog: a keep-alive every 200 ms at least, one loop turn apart at most.
  ServiceProcess service(dir.path(), fake.BaseURL(),
                         {socket.EnvironmentEntry(), "WATCHDOG_USEC=400000"});

  const std::optional<std::size_t> ready = notifications.WaitFor("READY=1");
  ASSERT_TRUE(ready) << ::testing::PrintToString(notifications.Messages());
  // Ready means serving: the port listens by then.
  EXPECT_FALSE(ListeningSockets(service.Pid()).empty());

  // The summary follows the runtime status: the list's rows show once its run has stored them.
  EXPECT_TRUE(notifications.WaitFor(
      R"(STATUS=1 fetcher, 0 running, 0 failing, [1-9][0-9]* rows?, database [0-9.]+ [kM]?B)"))
      << ::testing::PrintToString(notifications.Messages());

  std::size_t pings = 0;
  for (std::optional<std::size_t> at = ready; pings < 3 && at; ++pings) {
    at = notifications.WaitFor("WATCHDOG=1", *at + 1, 5s);
    ASSERT_TRUE(at) << "keep-alives stopped after " << pings;
  }

  EXPECT_EQ(service.Terminate(), 0) << service.Errors();
  EXPECT_TRUE(notifications.WaitFor("STOPPING=1", *ready + 1, 0ms))
      << ::testing::PrintToString(notifications.Messages());
}

}  // namespace
}  // namespace qv::e2e
