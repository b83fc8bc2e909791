// The providers' API keys stay out of everything the service writes or answers: distinctive keys
// are driven through every path that logs or answers (refusals, Alpha Vantage notices that quote
// the key, a next page on a foreign host, retries, the endpoints, the live channel, the throttle
// statistics, a crash and a restart), and may then be found only in the configuration file and
// in the live channel's "config:full" message.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_provider/http_test_client.h"
#include "http_e2e_client.h"
#include "service_harness.h"
#include "ws_test_client.h"

namespace qv::e2e::secrets_canary {
namespace {

constexpr const char* kPolygonCanary = "CANARYpolygonKEY7f3a9";
constexpr const char* kAlphaVantageCanary = "CANARYalphaKEY2b8c4";

constexpr const char* kConfigFile = "quorvane-config.json";

// Where a key turned up: one entry per occurrence, with a little of what surrounds it.
class KeyScan {
 public:
  void Check(const std::string& where, std::string_view bytes) {
    for (const std::string_view key : {kPolygonCanary, kAlphaVantageCanary}) {
      for (std::size_t at = bytes.find(key); at != std::string_view::npos;
           at = bytes.find(key, at + key.size())) {
        const std::size_t from = at < 60 ? 0 : at - 60;
        std::string context(bytes.substr(from, at - from + key.size() + 60));
        for (char& c : context) {
          if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            c = '.';
        }
        hits_.push_back(fmt::format("{}: {} near \"{}\"", where, key, context));
      }
    }
  }

  // Every file under `dir` but the configuration file, as raw bytes.
  void CheckFiles(const std::filesystem::path& dir, const std::string& when) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().filename() == kConfigFile) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      Check(fmt::format("file {} ({})", entry.path().filename().string(), when), bytes.str());
    }
  }

  std::string Report() const {
    std::string all;
    for (const std::string& hit : hits_) all += hit + "\n";
    return all;
  }
  bool Clean() const { return hits_.empty(); }

 private:
  std::vector<std::string> hits_;
};

// build/fake_provider with flags of its own (keys, where its next pages point).
class Fake {
 public:
  explicit Fake(std::vector<std::string> flags) : process_(command(std::move(flags)), dir_.path()) {
    if (!process_.WaitForStdout("\n")) throw std::runtime_error("no port: " + process_.Stderr());
    const std::string& out = process_.Stdout();
    base_url_ = "http://127.0.0.1:" + out.substr(0, out.find('\n'));
  }
  ~Fake() {
    process_.Signal(SIGTERM);
    process_.Wait();
  }

  const std::string& BaseURL() const { return base_url_; }

  void AddFault(const std::string& fault_json) {
    fake::testing::HttpTestClient client;
    const fake::testing::Fetched sent =
        client.Send("POST", base_url_ + "/_fake/faults", fault_json);
    if (sent.status / 100 != 2) throw std::runtime_error("fault refused: " + sent.body);
  }

  // The fake's record of the requests it received (targets and Authorization headers).
  std::string RequestLog() const {
    fake::testing::HttpTestClient client;
    return client.Get(base_url_ + "/_fake/requests").body;
  }

 private:
  static std::vector<std::string> command(std::vector<std::string> flags) {
    flags.insert(flags.begin(), {(testing::BuildDir() / "fake_provider").string(), "--port", "0"});
    return flags;
  }

  testing::TempDir dir_;
  testing::Subprocess process_;
  std::string base_url_;
};

// Every message of one connection to the live channel, read on a thread of its own until the
// connection ends (the service stops or is killed).
class LiveChannel {
 public:
  ~LiveChannel() {
    if (reader_.joinable()) reader_.join();
  }

  // Connects and reads up to the first "config:full", which it sends back as the GUI does when
  // the user saves, followed by a configuration that does not decode; then keeps reading.
  void Start(int port) {
    auto connected = testing::WsClient::Connect(static_cast<uint16_t>(port));
    if (!connected.ok()) throw std::runtime_error(connected.error().Message());
    client_ = std::move(connected).value();
    nlohmann::json config;
    while (config.is_null()) {
      base::Result<std::string> message = client_->Read();
      if (!message.ok()) throw std::runtime_error(message.error().Message());
      note(*message);
      nlohmann::json envelope = nlohmann::json::parse(*message);
      if (envelope.value("type", "") == "config:full") config = envelope;
    }
    throwIfFailed(client_->Write(config.dump()));
    nlohmann::json broken = config;
    broken["payload"]["fetchers"] = kPolygonCanary;
    throwIfFailed(client_->Write(broken.dump()));
    reader_ = std::thread([this] {
      while (true) {
        base::Result<std::string> message = client_->Read();
        if (!message.ok()) return;
        note(*message);
      }
    });
  }

  // Whether a message of `type` has arrived.
  bool Seen(const std::string& type) {
    std::lock_guard lock(mu_);
    const std::string marker = "\"type\":\"" + type + "\"";
    return std::any_of(messages_.begin(), messages_.end(),
                       [&](const std::string& m) { return m.find(marker) != std::string::npos; });
  }

  // Waits for the reader, which ends with the connection.
  std::vector<std::string> Finish() {
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  static void throwIfFailed(const base::Result<void>& written) {
    if (!written.ok()) throw std::runtime_error(written.error().Message());
  }
  void note(std::string message) {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(message));
  }

  std::unique_ptr<testing::WsClient> client_;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> messages_;
};

// Scans the live channel's messages: "config:full" carries the keys by design, nothing else may.
// Returns how many "config:full" messages held both keys.
int checkLiveMessages(KeyScan& scan, const std::vector<std::string>& messages,
                      const std::string& run) {
  int configs_with_keys = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const nlohmann::json envelope = nlohmann::json::parse(messages[i], nullptr, false);
    const std::string type = envelope.is_object() ? envelope.value("type", "") : "";
    if (type == "config:full") {
      configs_with_keys += messages[i].find(kPolygonCanary) != std::string::npos &&
                           messages[i].find(kAlphaVantageCanary) != std::string::npos;
      continue;
    }
    scan.Check(fmt::format("live channel message {} ({}) of the {}", i, type, run), messages[i]);
  }
  return configs_with_keys;
}

std::string serviceConfig(const std::string& foreign_pair) {
  const std::vector<std::string> fetchers = {
      R"({"type":"tickerslist","provider_id":"polygon","indexes":[],"should_keep_updated":true,)"
      R"("metadata":{"specific_tickers":[],"maxItems":0}})",
      R"({"type":"stockbars","provider_id":"polygon","indexes":[["ticker","timestamp_ms"]],)"
      R"("should_keep_updated":true,"metadata":{"interval":"1Day","duration":2592000000}})",
      // 36 days of minute bars of a pair that trades around the clock: more than one page of
      // 50,000, so the walk meets a next page on the foreign host.
      R"({"type":"cryptopairs","provider_id":"polygon","indexes":[],"should_keep_updated":true,)"
      R"("metadata":{"specific_tickers":[")" +
          foreign_pair + R"("],"maxItems":0}})",
      R"({"type":"cryptobars","provider_id":"polygon","indexes":[],"should_keep_updated":true,)"
      R"("metadata":{"interval":"1Min","duration":3110400000}})",
      R"({"type":"tickerslist","provider_id":"alphavantage","indexes":[],)"
      R"("should_keep_updated":true,"metadata":{"specific_tickers":[],"maxItems":0}})",
      R"({"type":"stockbars","provider_id":"alphavantage","indexes":[],"should_keep_updated":true,)"
      R"("metadata":{"exchanges":[],"interval":"1Day","duration":2592000000}})",
  };
  nlohmann::json config = {
      {"version", "1"},
      {"http_port", 0},
      {"log_level", "trace"},
      {"static_deliver_path", ""},
      {"documentation_website", ""},
      {"providers",
       {{{"id", "polygon"}, {"apiKey", kPolygonCanary}, {"plan", "premium"}},
        {{"id", "alphavantage"}, {"apiKey", kAlphaVantageCanary}, {"plan", "premium"}}}},
      {"fetchers", nlohmann::json::array()}};
  for (const std::string& fetcher : fetchers) {
    config["fetchers"].push_back(nlohmann::json::parse(fetcher));
  }
  return config.dump(2);
}

void addFaults(Fake& fake, const std::vector<const char*>& faults) {
  for (const char* fault : faults) fake.AddFault(fault);
}

// Refusals and notices, each taken once, in order, by the first request whose path starts with the
// fault's. Polygon: the first list request is refused; the bars run meets a 401 and a 403 (each
// ends a run), a rate limit with Retry-After twice, a gateway error and a broken page. Alpha
// Vantage's listing: the daily-limit notice that quotes the caller's key, the older per-minute
// note (retried) and a refusal.
const std::vector<const char*> kFirstFaults = {
    R"({"path":"/v3/reference/tickers","kind":"status","status":401,"times":1})",
    R"({"path":"/v2/aggs/ticker/AAPL/","kind":"status","status":401,"times":1})",
    R"({"path":"/v2/aggs/ticker/MSFT/","kind":"status","status":403,"times":1})",
    R"({"path":"/v2/aggs/ticker/NVDA/","kind":"status","status":429,"times":2,"retry_after":1})",
    R"({"path":"/v2/aggs/ticker/TSLA/","kind":"html_status","status":502,"times":1})",
    R"({"path":"/v2/aggs/ticker/AMZN/","kind":"malformed","times":1})",
    R"({"path":"/query","kind":"av_note","times":1})",
    R"({"path":"/query","kind":"status","status":401,"times":1})",
};
// Alpha Vantage's time series, once the listing is stored: every other notice and refusal.
const std::vector<const char*> kTimeSeriesFaults = {
    R"({"path":"/query","kind":"av_per_second","times":1})",
    R"({"path":"/query","kind":"av_indented_error","times":1})",
    R"({"path":"/query","kind":"status","status":403,"times":1})",
    R"({"path":"/query","kind":"malformed","times":1})",
    R"({"path":"/query","kind":"av_empty","times":1})",
};

constexpr const char* kSourceIDs[] = {"tickerslistpolygon",      "stockbarspolygon",
                                      "cryptopairspolygon",      "cryptobarspolygon",
                                      "tickerslistalphavantage", "stockbarsalphavantage"};

// Every endpoint once, and the ones that change state in both directions; each answer's body is
// scanned. Returns the documentation's status.
long visitEveryEndpoint(KeyScan& scan, const std::string& url, const std::string& run,
                        const std::string& foreign_pair) {
  long documentation_status = 0;
  const auto visit = [&](const std::string& method, const std::string& target,
                         const std::string& body = "") {
    const HttpAnswer answer = Send(method, url + target, body, {}, std::size_t{256} << 20);
    scan.Check(fmt::format("answer to {} {} ({}, HTTP {})", method, target, run, answer.status),
               answer.body);
    return answer.status;
  };
  documentation_status = visit("GET", "/get_documentation");
  for (const char* source_id : kSourceIDs) {
    visit("GET", fmt::format("/standard/{}", source_id));
    visit("GET", fmt::format("/standard/{}?format=csv&max_items=10", source_id));
    visit("GET", fmt::format("/coverage/{}", source_id));
    visit("GET", fmt::format("/coverage/{}?format=csv&gaps=100", source_id));
  }
  visit("GET", "/chronological/stockbarspolygon/TSLA?format=json");
  visit("GET", "/chronological/stockbarsalphavantage/IBM?format=csv");
  visit("GET", fmt::format("/chronological/cryptobarspolygon/{}?format=csv", foreign_pair));
  for (const char* sql : {
           "SELECT * FROM _fetcher_state",
           "SELECT * FROM sqlite_master",
           "SELECT name, type FROM sqlite_master WHERE name LIKE '%key%'",
           "SELECT no_such_column FROM _fetcher_state",
       }) {
    visit("POST", "/query", QueryBody("json", sql));
    visit("POST", "/query", QueryBody("csv", sql));
  }
  visit("POST", "/query", "{not json");
  visit("GET", "/standard/nosuchfetcher");
  visit("GET", "/coverage/nosuchfetcher");
  visit("GET", "/app/");
  visit("GET", "/app/no-such-file.js");
  visit("GET", "/nowhere");
  visit("POST", "/toggle_pause_fetcher?fetcher_source_id=stockbarsalphavantage");
  visit("POST", "/toggle_pause_fetcher?fetcher_source_id=stockbarsalphavantage");
  visit("POST", "/toggle_pause_fetcher?fetcher_source_id=nosuchfetcher");
  visit("POST", "/reload_fetcher?fetcher_source_id=tickerslistalphavantage");
  visit("POST", "/reload_fetcher?fetcher_source_id=nosuchfetcher");
  visit("POST", "/vacuum");
  return documentation_status;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

TEST(SecretsCanaryTest, KeysAppearOnlyInTheConfigurationFileAndTheGuiConfiguration) {
  // A second fake stands for a foreign host: the first one's next pages point there.
  Fake foreign({"--tickers", "8"});
  Fake fake({"--tickers", "8", "--polygon-key", kPolygonCanary, "--alphavantage-key",
             kAlphaVantageCanary, "--next-url-base", foreign.BaseURL()});
  addFaults(fake, kFirstFaults);
  const std::string pair = "X:BTCUSD";
  testing::TempDir dir;
  const std::filesystem::path config_file = dir / kConfigFile;
  std::ofstream(config_file) << serviceConfig(pair);
  const std::vector<std::string> env = {"QUORVANE_TEST_HEARTBEAT_MS=1000"};
  KeyScan scan;

  {
    LiveChannel live;  // declared first, so the service has gone before its reader is joined
    ServiceProcess service(dir.path(), fake.BaseURL(), env);
    const int port = WaitUntilListening(service).port;
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    live.Start(port);

    // The time series wait until their faults are in place, after the listing's.
    const std::string pause_av_bars =
        url + "/toggle_pause_fetcher?fetcher_source_id=stockbarsalphavantage";
    ASSERT_EQ(Send("POST", pause_av_bars).status, 200);
    ASSERT_TRUE(
        service.WaitForLine("[JOB] done tickerslistalphavantage", std::chrono::seconds(30)));
    addFaults(fake, kTimeSeriesFaults);
    ASSERT_EQ(Send("POST", pause_av_bars).status, 200);
    // Every fetcher has met its refusals and notices, and has then stored its data.
    for (const char* line :
         {"Polygon refused the API key (HTTP 401): Unknown API Key", "[JOB] fail stockbarspolygon",
          "[JOB] fail cryptobarspolygon", "[JOB] fail tickerslistalphavantage",
          "[JOB] fail stockbarsalphavantage", "[JOB] done stockbarspolygon",
          "[JOB] done cryptobarspolygon", "[JOB] done stockbarsalphavantage"}) {
      EXPECT_TRUE(service.WaitForLine(line, std::chrono::seconds(30))) << line;
    }
    // Last, as it ends Alpha Vantage's day: the daily-limit answer, which names the key, met by a
    // reload of the listing.
    addFaults(fake, {R"({"path":"/query","kind":"av_daily_limit","times":1})"});
    const std::size_t before_reload = service.Output().size();
    ASSERT_EQ(
        Send("POST", url + "/reload_fetcher?fetcher_source_id=tickerslistalphavantage").status,
        200);
    EXPECT_TRUE(service.WaitForLine("detected your API key as REDACTED", std::chrono::seconds(30),
                                    before_reload));
    {
      const OutputDrain drain(service);
      EXPECT_EQ(visitEveryEndpoint(scan, url, "first run", pair), 200);
      // The configuration sent back over the live channel was saved, for the owner only.
      const auto owner_only =
          std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
      EXPECT_TRUE(
          waitFor([&] { return std::filesystem::status(config_file).permissions() == owner_only; },
                  std::chrono::seconds(10)))
          << "mode " << std::oct
          << static_cast<int>(std::filesystem::status(config_file).permissions());
    }
    EXPECT_TRUE(service.WaitForLine("bad config payload", std::chrono::seconds(10)));

    // The throttle statistics come every 30 s.
    EXPECT_TRUE(service.WaitForLine("[THROTTLE STATS]", std::chrono::seconds(45)));
    EXPECT_EQ(service.Kill(), 128 + SIGKILL);
    scan.Check("console output of the first run", service.Output());
    scan.Check("error output of the first run", service.Errors());
    EXPECT_GE(checkLiveMessages(scan, live.Finish(), "first run"), 1);
  }
  // What the crash left: the database with its write-ahead log and whatever else is there.
  ASSERT_TRUE(std::filesystem::exists(dir / "quorvane-database.db"));
  scan.CheckFiles(dir.path(), "after the crash");

  {
    LiveChannel live;
    ServiceProcess service(dir.path(), fake.BaseURL(), env);
    const int port = WaitUntilListening(service).port;
    live.Start(port);
    EXPECT_TRUE(service.WaitForLine("Did get config from frontend"));
    {
      const OutputDrain drain(service);
      EXPECT_EQ(
          visitEveryEndpoint(scan, "http://127.0.0.1:" + std::to_string(port), "restart", pair),
          200);
      EXPECT_TRUE(
          waitFor([&] { return live.Seen("runtimeStatus:full"); }, std::chrono::seconds(10)));
    }
    EXPECT_EQ(service.Interrupt(), 0) << service.Errors();
    scan.Check("console output after the restart", service.Output());
    scan.Check("error output after the restart", service.Errors());
    EXPECT_GE(checkLiveMessages(scan, live.Finish(), "restart"), 1);
  }
  scan.CheckFiles(dir.path(), "after the restart");

  // The foreign host was asked for the next page, without the key.
  const std::string foreign_log = foreign.RequestLog();
  EXPECT_NE(foreign_log.find("/v2/aggs/ticker/"), std::string::npos) << foreign_log;
  scan.Check("requests the foreign host received", foreign_log);

  EXPECT_TRUE(scan.Clean()) << "API keys found:\n" << scan.Report();
}

}  // namespace
}  // namespace qv::e2e::secrets_canary
