#include "live/serve_ws.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/log_sender.h"
#include "config/config.h"
#include "http_test_client.h"
#include "log/logger.h"
#include "server/http/middleware.h"
#include "server/http/router.h"
#include "ws_test_client.h"

namespace qv::live {
namespace {

using namespace std::chrono_literals;
using config::JSONConfig;
using testing::WsClient;

using ConfigReply = std::shared_ptr<base::Channel<JSONConfig>>;

std::string configText(const std::string& fetchers) {
  return R"({"version":"1","http_port":0,"log_level":"info","static_deliver_path":"",)"
         R"("documentation_website":"","providers":[{"id":"polygon","apiKey":"k","plan":"premium"}],)"
         R"("fetchers":[)" +
         fetchers + "]}";
}

constexpr std::string_view kTickers =
    R"({"type":"tickerslist","provider_id":"polygon","should_keep_updated":true,"metadata":{"specific_tickers":["AAPL"],"maxItems":0}})";
constexpr std::string_view kIndices =
    R"({"type":"indiceslist","provider_id":"polygon","should_keep_updated":false,"metadata":{"specific_tickers":null,"maxItems":0}})";

std::string configFull(const std::string& payload) {
  return R"({"type":"config:full","payload":)" + payload + "}";
}

// Pings far more often than the read deadline, both short enough for a test.
ConnectionLimits quickPings() {
  ConnectionLimits limits;
  limits.ping_period = 20ms;
  limits.pong_wait = 500ms;
  return limits;
}

std::string messageType(const std::string& message) {
  auto envelope = nlohmann::json::parse(message, nullptr, false);
  return envelope.is_object() ? envelope.value("type", "") : "";
}

// The console log while it lives, with a wait for a line to appear.
class LogWatch {
 public:
  LogWatch() {
    log::SetColorEnabled(false);
    log::SetLevel(log::kTrace);
    log::SetConsoleWriterForTesting([this](std::string_view text) {
      {
        std::lock_guard lock(mu_);
        text_.append(text);
      }
      cv_.notify_all();
    });
  }
  ~LogWatch() { log::SetConsoleWriterForTesting(nullptr); }

  // Whether `needle` appears `times` times before a generous limit (which only keeps a failing
  // test from hanging).
  bool WaitFor(const std::string& needle, int times = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return count(needle) >= times; });
  }
  bool Contains(const std::string& needle) {
    std::lock_guard lock(mu_);
    return count(needle) > 0;
  }

 private:
  int count(const std::string& needle) const {
    int n = 0;
    for (size_t at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1))
      ++n;
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// The GUI route on a real HTTP server over loopback, behind the Host check, with a running hub
// and a stand-in controller that answers every request for the configuration in force with
// `current_` and leaves received configurations on `update_`.
class LiveChannelTest : public ::testing::Test {
 protected:
  void Serve(ConnectionLimits limits = {}) {
    current_ = *config::ParseConfig(configText(std::string(kTickers)));
    deps_ = std::make_unique<LiveChannelDeps>(LiveChannelDeps{hub_, update_, get_current_, limits});
    router_.Handle("/ws", WSHandler(*deps_));
    served_ = std::make_unique<testing::ServedServer>(
        http::WithHostCheck([this](const http::Request& r, http::ResponseWriter& w,
                                   const base::ContextPtr& ctx) { router_(r, w, ctx); },
                            "127.0.0.1"));
    controller_ = std::jthread([this] {
      for (auto reply = get_current_.Receive(*stop_); reply.ok();
           reply = get_current_.Receive(*stop_)) {
        (void)(*reply)->Send(current_);
      }
    });
  }

  void TearDown() override {
    if (log_sender_.joinable()) StopLogs();
    served_.reset();  // closes the connections
    stop_->Cancel();
    hub_.Stop();
  }

  // Connects and reads up to the initial configuration push (broadcasts may come first).
  std::unique_ptr<WsClient> Connect() {
    auto client = WsClient::Connect(served_->Port());
    EXPECT_TRUE(client.ok()) << client.error().Message();
    if (!client.ok()) return nullptr;
    while (true) {
      auto message = (*client)->Read();
      EXPECT_TRUE(message.ok()) << message.error().Message();
      if (!message.ok()) return nullptr;
      if (messageType(*message) == "config:full") return std::move(client).value();
    }
  }

  // Forwards what is logged to the hub as "logs:chunk" messages, as the service does.
  void StreamLogs(size_t capacity) {
    log_lines_ = std::make_unique<log::LineStream>(capacity);
    log::SetStream(log_lines_.get());
    log_sender_ = std::jthread([this] { app::LogSender(*log_lines_, hub_.Broadcast).Run(); });
  }
  void StopLogs() {
    log::SetStream(nullptr);
    log_lines_->Close();
    log_sender_.join();
  }

  LogWatch log_;
  // Outlives every log call of the test.
  std::unique_ptr<log::LineStream> log_lines_;
  Hub hub_;
  std::jthread hub_thread_{[this] { hub_.Run(); }};
  base::Channel<JSONConfig> update_{1};
  base::Channel<ConfigReply> get_current_{0};
  JSONConfig current_;
  base::ContextPtr stop_ = base::Context::WithCancel(base::Context::Background());
  std::jthread controller_;
  std::unique_ptr<LiveChannelDeps> deps_;
  http::Router router_;
  std::unique_ptr<testing::ServedServer> served_;
  std::jthread log_sender_;
};

TEST_F(LiveChannelTest, ConnectingPushesTheConfigurationInForceOnceThenBroadcasts) {
  Serve();
  auto client = WsClient::Connect(served_->Port());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto first = (*client)->Read();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto envelope = nlohmann::ordered_json::parse(*first);
  EXPECT_EQ(envelope.begin().key(), "type");
  EXPECT_EQ(envelope["type"], "config:full");
  // Every member, the fetchers' metadata objects included.
  EXPECT_EQ(envelope["payload"].dump(),
            nlohmann::ordered_json::parse(config::MarshalConfigCompact(current_)).dump());

  ASSERT_TRUE(hub_.Broadcast.Send(R"({"type":"runtimeStatus:full","payload":{}})").ok());
  auto next = (*client)->Read();
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ(messageType(*next), "runtimeStatus:full");
}

TEST_F(LiveChannelTest, ANewConnectionDisplacesTheOldOne) {
  Serve();
  auto first = Connect();
  auto second = Connect();
  ASSERT_TRUE(first && second);
  auto displaced = first->Read();
  ASSERT_FALSE(displaced.ok());
  EXPECT_EQ(displaced.error().Message(), "closed 1000: new connection");
  // The displaced reader's end is ordinary: logged, but not as an error.
  ASSERT_TRUE(log_.WaitFor("readJSON: "));
  EXPECT_FALSE(log_.Contains("✖ readJSON")) << "an error line for a displaced reader";

  ASSERT_TRUE(hub_.Broadcast.Send("after").ok());
  auto received = second->Read();
  ASSERT_TRUE(received.ok()) << received.error().Message();
  EXPECT_EQ(*received, "after");
}

TEST_F(LiveChannelTest, FramesThatEndOrKeepTheConnection) {
  Serve();
  struct Case {
    std::string name;
    std::string frame;
    bool stays_open;
    std::string log_line;
  };
  const Case cases[] = {
      {"over the read limit", configFull(std::string(60'000 - 40, ' ') + "{}"), false,
       "readJSON: websocket: read limit of 50000 bytes exceeded"},
      {"not JSON", "hello", false, "readJSON: invalid JSON"},
      {"JSON but not an envelope", "[1,2]", false, "readJSON: message is a JSON array"},
      {"unknown type", R"({"type":"hello","payload":{}})", true, "unknown message type: hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Write(c.frame).ok());
    ASSERT_TRUE(log_.WaitFor(c.log_line));
    if (c.stays_open) {
      ASSERT_TRUE(hub_.Broadcast.Send("still here").ok());
      auto next = client->Read();
      ASSERT_TRUE(next.ok()) << next.error().Message();
      EXPECT_EQ(*next, "still here");
    } else {
      EXPECT_FALSE(client->Read().ok());
    }
  }
}

TEST_F(LiveChannelTest, CrossOriginAndForeignHostUpgradesAreRefused) {
  Serve();
  const std::string self = fmt::format("127.0.0.1:{}", served_->Port());
  auto same_origin = WsClient::Connect(served_->Port(), {{"Origin", "http://" + self}});
  EXPECT_TRUE(same_origin.ok()) << same_origin.error().Message();

  const testing::HeaderList upgrade = {{"Connection", "Upgrade"},
                                       {"Upgrade", "websocket"},
                                       {"Sec-WebSocket-Version", "13"},
                                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  struct Case {
    testing::HeaderList headers;
    bool upgrade;
    int status;
    std::string body_start;
  };
  const Case cases[] = {
      {{{"Origin", "http://evil.example"}}, true, 403, "403 forbidden: cross-origin request\n"},
      {{{"Origin", "null"}}, true, 403, "403 forbidden: cross-origin request\n"},
      {{{"Host", fmt::format("rebind.example:{}", served_->Port())}},
       true,
       403,
       "403 forbidden: host not allowed\n"},
      {{}, false, 400, "The WebSocket handshake"},  // a plain request for the route
  };
  for (const Case& c : cases) {
    testing::HeaderList headers = c.headers;
    if (c.upgrade) headers.insert(headers.end(), upgrade.begin(), upgrade.end());
    auto response = testing::Fetch(served_->Port(), "GET", "/ws", headers);
    ASSERT_TRUE(response.ok()) << response.error().Message();
    EXPECT_EQ(response->status, c.status);
    EXPECT_TRUE(response->body.starts_with(c.body_start)) << response->body;
  }
  EXPECT_TRUE(log_.Contains("upgrade: request origin not allowed"));
  EXPECT_TRUE(log_.WaitFor("upgrade: handshake: "));
}

TEST_F(LiveChannelTest, ConfigurationsReachTheControllerAndRefusedOnesDoNot) {
  Serve();
  auto client = Connect();
  ASSERT_TRUE(client);
  const std::string missing_field =
      R"({"type":"tickerslist","provider_id":"polygon","metadata":{"specific_tickers":null,"maxItems":0}})";
  ASSERT_TRUE(client->Write(configFull(configText(missing_field))).ok());
  ASSERT_TRUE(
      client->Write(configFull(configText(std::string(kTickers) + "," + std::string(kTickers))))
          .ok());
  const std::string accepted = configText(std::string(kTickers) + "," + std::string(kIndices));
  ASSERT_TRUE(client->Write(configFull(accepted)).ok());

  // Configurations arrive in order: the first one received is the one that decodes.
  auto received = update_.Receive(*stop_);
  ASSERT_TRUE(received.ok());
  EXPECT_EQ(*received, *config::DecodeJSONConfig(accepted));
  EXPECT_TRUE(log_.Contains("bad config payload: "));
  EXPECT_TRUE(log_.Contains("missing required field: should_keep_updated"));
  EXPECT_TRUE(log_.Contains("bad config payload: duplicate fetcher tickerslistpolygon"));
  EXPECT_TRUE(log_.Contains("Did get config from frontend"));
}

TEST_F(LiveChannelTest, ABusyControllerDoesNotStopTheConnectionFromAnsweringPings) {
  // The controller takes nothing from its one-slot queue: the second configuration waits, and
  // the connection must go on reading (pongs) past several read deadlines.
  Serve(quickPings());
  auto client = Connect();
  ASSERT_TRUE(client);
  const std::string text = configText(std::string(kTickers));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->Write(configFull(text)).ok());
  ASSERT_TRUE(log_.WaitFor("Did get config from frontend", 3));
  while (client->PingsSeen() < 50) {  // at least twice the read deadline
    ASSERT_TRUE(hub_.Broadcast.Send("tick").ok());
    auto next = client->Read();
    ASSERT_TRUE(next.ok()) << next.error().Message();
  }
  EXPECT_FALSE(log_.Contains("readJSON"));
}

TEST_F(LiveChannelTest, AClientThatStopsAnsweringPingsIsDropped) {
  Serve(quickPings());
  auto client = Connect();
  ASSERT_TRUE(client);
  // Data from the client does not move the read deadline; only pongs do, and this client no
  // longer reads, so it sends none.
  ASSERT_TRUE(client->Write(R"({"type":"hello"})").ok());
  ASSERT_TRUE(log_.WaitFor("readJSON: read deadline passed"));
  base::Result<std::string> next("");
  while ((next = client->Read()).ok()) {
  }
}

TEST_F(LiveChannelTest, AClientThatStopsReadingIsDroppedWhileBroadcastsFlow) {
  ConnectionLimits limits;
  limits.write_wait = 200ms;
  Serve(limits);
  auto client = Connect();
  ASSERT_TRUE(client);
  // Far more than the client's queue and the socket buffers hold: the hub must drop the client
  // instead of holding the producer back.
  const std::string message(64 << 10, 'x');
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(hub_.Broadcast.Send(message).ok());
  ASSERT_TRUE(log_.WaitFor("readJSON: "));
  auto late = Connect();  // the hub still serves new clients
  ASSERT_TRUE(late);
  ASSERT_TRUE(hub_.Broadcast.Send("next").ok());
  // Broadcasts still queued in the hub when it joined may reach it first.
  std::string next;
  for (int i = 0; i <= 2000 && next != "next"; ++i) {
    auto message = late->Read();
    ASSERT_TRUE(message.ok()) << message.error().Message();
    next = std::move(*message);
  }
  EXPECT_EQ(next, "next");
}

TEST_F(LiveChannelTest, ABurstOfLogLinesArrivesAsAFewChunksInOrder) {
  Serve();
  auto client = Connect();
  ASSERT_TRUE(client);
  constexpr int kLines = 10'000;
  // Room for the whole burst and for whatever else is logged meanwhile: none is dropped before
  // the sender runs, however late it is scheduled.
  StreamLogs(2 * kLines);
  for (int i = 0; i < kLines; ++i) log::Infof("burst line {}", i);

  int chunks = 0;
  int next = 0;
  while (next < kLines) {
    auto message = client->Read();
    ASSERT_TRUE(message.ok()) << message.error().Message();
    auto envelope = nlohmann::json::parse(*message);
    ASSERT_EQ(envelope["type"], "logs:chunk");
    const auto& lines = envelope["payload"]["lines"];
    EXPECT_LE(lines.size(), app::LogSender::kMaxBatch);
    ++chunks;
    for (const auto& line : lines) {
      const std::string text = line.get<std::string>();
      if (text.find("burst line ") == std::string::npos) continue;
      ASSERT_NE(text.find(fmt::format("burst line {}\n", next)), std::string::npos) << text;
      ++next;
    }
  }
  EXPECT_GE(chunks, 3);
}

TEST_F(LiveChannelTest, ClientsComeAndGoWhileStatusAndLogsAreBroadcast) {
  Serve();
  StreamLogs(4096);
  // Producers at a steady pace, as the service's are: faster ones would rightly get a reading
  // client dropped for falling behind.
  std::atomic<bool> done{false};
  std::jthread status([&] {
    while (!done.load() &&
           hub_.Broadcast.Send(R"({"type":"runtimeStatus:full","payload":{}})", *stop_).ok()) {
      std::this_thread::sleep_for(1ms);
    }
  });
  std::jthread logging([&] {
    for (int i = 0; !done.load(); ++i) {
      log::Infof("background line {}", i);
      std::this_thread::sleep_for(200us);
    }
  });
  for (int round = 0; round < 20; ++round) {
    auto first = Connect();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->Read().ok());
    auto second = Connect();  // displaces the first
    ASSERT_TRUE(second);
    base::Result<std::string> read("");
    while ((read = first->Read()).ok()) {
    }
    if (round % 2 == 0) {
      ASSERT_TRUE(second->Write(R"({"type":"hello"})").ok());
    }
    // The second goes away without a close frame.
  }
  done.store(true);
}

}  // namespace
}  // namespace qv::live
