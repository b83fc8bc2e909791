// The service binary watched as a monitoring system does: "/metrics" scraped while it fills its
// tables from build/fake_provider, read by a strict reader of the exposition format, its counters
// moving only forward and matching what was stored and sent; "/healthz" following a
// configuration error sent over the GUI channel, and its fix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "http_e2e_client.h"
#include "service_harness.h"
#include "stored_bars.h"
#include "support/prometheus_text.h"
#include "ws_test_client.h"

namespace qv::e2e {
namespace {

using qv::testing::PromExposition;
using ::testing::HasSubstr;

// The fetcher kept from running again once it has succeeded, so its counters settle.
std::string once(std::string fetcher) {
  // The fetcher's JSON must contain this exact text, with no spaces around the colon; only its
  // first occurrence is switched to false.
  const std::string kept = R"("should_keep_updated":true)";
  return fetcher.replace(fetcher.find(kept), kept.size(), R"("should_keep_updated":false)");
}

// Requests the metrics page, checks the status and the text exposition content type, then parses
// the body strictly. On a parse error it records a test failure and returns an empty exposition,
// so later lookups find nothing instead of reading a partial result.
PromExposition scrape(const std::string& base) {
  const HttpAnswer answer = Send("GET", base + "/metrics");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "text/plain; version=0.0.4; charset=utf-8");
  auto parsed = qv::testing::ParsePromText(answer.body);
  EXPECT_TRUE(parsed.ok()) << parsed.error().Message() << "\n" << answer.body;
  return parsed.ok() ? *std::move(parsed) : PromExposition{};
}

// Every counter sample and histogram bucket by name and labels.
std::map<std::string, double> monotonic(const PromExposition& metrics) {
  // Gauges are skipped because they may rise and fall. Counters and histogram series, buckets
  // included, must never decrease between two scrapes.
  std::map<std::string, double> values;
  for (const auto& family : metrics.families) {
    if (family.type != "counter" && family.type != "histogram") continue;
    for (const auto& sample : family.samples) {
      std::string key = sample.name;
      // The key is the sample name followed by ",name=value" for each label, in the order the
      // labels are stored. For example, a bucket with le="0.5" becomes "x_bucket,le=0.5".
      for (const auto& [name, value] : sample.labels) key += "," + name + "=" + value;
      values[key] = sample.value;
    }
  }
  return values;
}

// Adds up the samples of every lane whose provider label matches, and returns 0 when the family is
// absent. Every sample of the family must carry a provider label, or at() throws.
double laneSum(const PromExposition& metrics, const std::string& name,
               const std::string& provider) {
  double sum = 0;
  if (const auto* family = metrics.Family(name)) {
    for (const auto& sample : family->samples) {
      if (sample.labels.at("provider") == provider) sum += sample.value;
    }
  }
  return sum;
}

TEST(MonitoringTest, MetricsMoveForwardDuringAnIngestAndMatchWhatWasStoredAndSent) {
  FakeProviderProcess fake;
  testing::TempDir dir;
  // Maps each fetcher id to the table it fills. The map is used both to wait for each job and to
  // compare rows written with rows stored.
  const std::map<std::string, std::string> tables = {
      {"tickerslistpolygon", "polygon_tickers"},
      {"stockbarspolygon", "polygon_stock_bars"},
      {"tickerslistalphavantage", "alphavantage_tickers"},
      {"stockbarsalphavantage", "alphavantage_stock_bars"}};
  // The two bar fetchers run once, so their started and succeeded counters can be expected to
  // settle at exactly 1.
  std::ofstream(dir / "quorvane-config.json")
      << ServiceConfig({kPolygonTickers, once(kPolygonMinuteBars), kAlphaVantageTickers,
                        once(kAlphaVantageDailyBars)},
                       "info");
  ServiceProcess service(dir.path(), fake.BaseURL());
  const std::string base = "http://127.0.0.1:" + std::to_string(WaitUntilListening(service).port);

  // Waits only 20 ms per fetcher and returns false at the first one whose done line has not
  // appeared. Each pass of the loop below therefore costs at most about 80 ms before the next
  // scrape.
  const auto all_done = [&] {
    for (const auto& [id, table] : tables) {
      if (!service.WaitForLine(JobDone(id), std::chrono::milliseconds(20))) return false;
    }
    return true;
  };
  std::map<std::string, double> previous;
  int scrapes = 0;
  bool moved = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  // Each scrape is checked against the previous one: every earlier key must still exist and must
  // not be smaller. moved records whether any value grew, which shows the scrapes overlapped the
  // ingest.
  while (!all_done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << service.Output();
    const std::map<std::string, double> now = monotonic(scrape(base));
    ++scrapes;
    for (const auto& [key, value] : previous) {
      auto found = now.find(key);
      ASSERT_NE(found, now.end()) << key << " went away";
      EXPECT_GE(found->second, value) << key << " went back";
      moved = moved || found->second > value;
    }
    previous = now;
    // Health must stay ok for the whole ingest.
    EXPECT_EQ(Send("GET", base + "/healthz").body, "ok\n");
  }
  EXPECT_TRUE(moved) << "no counter moved over " << scrapes << " scrapes";

  // The per-fetcher gauges come from the runtime status, taken every two seconds.
  PromExposition metrics = scrape(base);
  // Retries up to 100 times at 100 ms, about ten seconds, until the last-success gauge has one
  // sample per fetcher. If that never happens, the checks below run against the last scrape and
  // fail there.
  for (int i = 0; i < 100; ++i) {
    const auto* successes = metrics.Family("quorvane_fetcher_last_success_timestamp_seconds");
    if (successes != nullptr && successes->samples.size() == tables.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    metrics = scrape(base);
  }
  ReadOnlyDatabase db(dir / "quorvane-database.db");
  for (const auto& [id, table] : tables) {
    const std::map<std::string, std::string> fetcher = {{"fetcher", id}};
    EXPECT_EQ(metrics.Value("quorvane_fetcher_jobs_started_total", fetcher), 1) << id;
    EXPECT_EQ(metrics.Value("quorvane_fetcher_jobs_succeeded_total", fetcher), 1) << id;
    EXPECT_EQ(metrics.Value("quorvane_fetcher_jobs_failed_total", fetcher), 0) << id;
    // Each fetcher writes one table and runs once, so its rows-written counter must equal that
    // table's row count.
    const std::int64_t stored = db.Number("SELECT COUNT(*) FROM " + table);
    EXPECT_GT(stored, 0) << id;
    EXPECT_EQ(metrics.Value("quorvane_fetcher_rows_written_total", fetcher), stored) << id;
    EXPECT_GT(metrics.Value("quorvane_fetcher_last_success_timestamp_seconds", fetcher).value_or(0),
              1.6e9)
        << id;
    EXPECT_EQ(metrics.Value("quorvane_fetcher_backoff", fetcher), 0) << id;
    EXPECT_EQ(metrics.Value("quorvane_fetcher_running", fetcher), 0) << id;
  }

  // Every request the fake received was counted on its provider's lanes, and nothing more.
  std::int64_t polygon = 0, alphavantage = 0;
  // Requests whose target starts with /query count as Alpha Vantage; every other request counts as
  // Polygon.
  for (const FakeRequest& request : fake.Requests()) {
    (request.target.starts_with("/query") ? alphavantage : polygon) += 1;
  }
  EXPECT_EQ(laneSum(metrics, "quorvane_provider_requests_total", "polygon"), polygon);
  EXPECT_EQ(laneSum(metrics, "quorvane_provider_requests_total", "alphavantage"), alphavantage);
  EXPECT_EQ(laneSum(metrics, "quorvane_provider_rate_limited_total", "polygon"), 0);
  EXPECT_GT(metrics
                .Value("quorvane_provider_lane_rate_per_second",
                       {{"provider", "polygon"}, {"lane", "polygon:stocks"}})
                .value_or(0),
            0);

  EXPECT_GT(metrics.Value("quorvane_write_batch_seconds_count").value_or(0), 0);
  EXPECT_EQ(metrics.Value("quorvane_write_queue_depth"), 0);
  EXPECT_GT(metrics.Value("quorvane_database_size_bytes").value_or(0), 0);
  EXPECT_GT(metrics.Value("quorvane_uptime_seconds").value_or(0), 0);
  EXPECT_EQ(metrics.Value("quorvane_healthy"), 1);
  ASSERT_NE(metrics.Family("quorvane_build_info"), nullptr);
  EXPECT_FALSE(metrics.Family("quorvane_build_info")->samples.at(0).labels.at("version").empty());

  // Only GET and HEAD, and only under the names the service answers to.
  EXPECT_EQ(Send("POST", base + "/metrics").status, 405);
  // A Host header naming another host is refused with 403 on both endpoints, even for GET.
  EXPECT_EQ(Send("GET", base + "/healthz", "", {}, 1 << 20, {"Host: metrics.example"}).status, 403);
  EXPECT_EQ(Send("GET", base + "/metrics", "", {}, 1 << 20, {"Host: metrics.example"}).status, 403);
  EXPECT_EQ(service.Interrupt(), 0) << service.Errors();
}

// Reads messages until the configuration arrives; its payload.
nlohmann::json readConfiguration(testing::WsClient& client) {
  // Skips every message whose type is not config:full. A failed read throws, so the test stops
  // instead of looping forever.
  for (;;) {
    auto message = client.Read();
    if (!message.ok()) throw std::runtime_error(message.error().Message());
    nlohmann::json envelope = nlohmann::json::parse(*message);
    if (envelope.value("type", "") == "config:full") return envelope["payload"];
  }
}

// Polls "/healthz" until its status is `status`; the last answer.
HttpAnswer awaitHealth(const std::string& base, long status) {
  HttpAnswer answer;
  // Polls up to 300 times at 100 ms, about thirty seconds. It returns the last answer even when
  // the status never matched, so the caller checks the status itself.
  for (int i = 0; i < 300; ++i) {
    answer = Send("GET", base + "/healthz");
    if (answer.status == status) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return answer;
}

TEST(MonitoringTest, HealthTurnsUnavailableOnAConfigurationErrorAndBackAfterTheFix) {
  FakeProviderProcess fake;
  testing::TempDir dir;
  std::ofstream(dir / "quorvane-config.json") << ServiceConfig({kPolygonTickers}, "info");
  ServiceProcess service(dir.path(), fake.BaseURL());
  const int port = WaitUntilListening(service).port;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(awaitHealth(base, 200).body, "ok\n");

  auto client = testing::WsClient::Connect(static_cast<uint16_t>(port));
  ASSERT_TRUE(client.ok()) << client.error().Message();
  // The configuration read here is kept unchanged in good, so that sending it later restores a
  // working setup.
  nlohmann::json config = readConfiguration(**client);
  const nlohmann::json good = config;
  // Gives the first fetcher one index made of the unknown column "nope", which the service reports
  // as a configuration error.
  config["fetchers"][0]["indexes"] = nlohmann::json::array({nlohmann::json::array({"nope"})});
  // An ASSERT_TRUE inside the lambda returns only from the lambda, so the test continues even
  // after a failed write.
  const auto send = [&](const nlohmann::json& payload) {
    ASSERT_TRUE((*client)
                    ->Write(nlohmann::json{{"type", "config:full"}, {"payload", payload}}.dump())
                    .ok());
  };

  send(config);
  const HttpAnswer stalled = awaitHealth(base, 503);
  EXPECT_EQ(stalled.status, 503);
  EXPECT_EQ(stalled.body,
            "stalled on configuration errors: Fetcher 'tickerslistpolygon': invalid index column "
            "\"nope\"\n");
  // The healthy gauge follows /healthz: 0 while stalled, and 1 again after the fix.
  EXPECT_EQ(scrape(base).Value("quorvane_healthy"), 0);

  send(good);
  EXPECT_EQ(awaitHealth(base, 200).body, "ok\n");
  EXPECT_EQ(scrape(base).Value("quorvane_healthy"), 1);
  client->reset();
  EXPECT_EQ(service.Interrupt(), 0) << service.Errors();
}

}  // namespace
}  // namespace qv::e2e
