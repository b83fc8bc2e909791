#include "controller/controller.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "controller/controller_fixture.h"
#include "controller/decisions.h"

namespace qv::controller {
namespace {

using namespace std::chrono_literals;
using testing::ControllerTest;
using testing::Fetcher;
using testing::kBars;
using testing::kTickers;
using testing::LogWatch;

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A Polygon reference list of every ticker the fake serves.
std::string wholeList(std::string_view type) {
  return fmt::format(R"({{"type":"{}","provider_id":"polygon","should_keep_updated":true,
                         "metadata":{{"specific_tickers":null,"maxItems":0}}}})",
                     type);
}
const std::string kIndices = wholeList("indiceslist");
const std::string kCryptoPairs = wholeList("cryptopairs");
const std::string kForexPairs = wholeList("forexpairs");
constexpr std::string_view kAlphaVantageTickers =
    R"({"type":"tickerslist","provider_id":"alphavantage","should_keep_updated":true,
        "metadata":{"specific_tickers":null,"maxItems":0}})";

// A list and the bars that read it, from an empty database: the list runs first, the bars wait
// for its success, and each success is recorded in "_fetcher_state". A fetcher whose provider has
// no entry is reported once and left alone while the others run.
TEST_F(ControllerTest, FirstRunsRecordTheirOutcomeAndBarsWaitForTheirList) {
  LogWatch log;
  const std::int64_t before = nowMillis();
  Start(Config({kTickers, kBars, kAlphaVantageTickers}, /*with_alpha_vantage=*/false));

  ASSERT_TRUE(log.WaitFor("Controller init: fetchers=3 providers=1"));
  ASSERT_TRUE(log.WaitFor("[JOB] start, sourceID=tickerslistpolygon update reason=ConfigChanged"));
  ASSERT_TRUE(log.WaitFor("[JOB] done tickerslistpolygon in "));
  ASSERT_TRUE(log.WaitFor("[JOB] start, sourceID=stockbarspolygon update reason=ConfigChanged"));
  ASSERT_TRUE(log.WaitFor("[JOB] done stockbarspolygon in "));
  Barrier();
  const std::int64_t after = nowMillis();
  Stop();

  EXPECT_LT(log.IndexOf("Dependency polygon_tickers is not ready. Postponing."),
            log.IndexOf("[JOB] done tickerslistpolygon"));
  EXPECT_EQ(log.Count("Fetcher tickerslistalphavantage is skipped: its provider_id "
                      "'alphavantage' has no entry in \"providers\""),
            1);
  EXPECT_EQ(log.Count("sourceID=tickerslistalphavantage"), 0);

  const storage::FetcherState tickers = State("tickerslistpolygon");
  EXPECT_EQ(tickers.StateString, StateHash(Fetcher(kTickers)));
  EXPECT_EQ(tickers.DependencyHash, "");
  EXPECT_EQ(tickers.RunningStateHash, "");
  EXPECT_EQ(tickers.RunningDependencyHash, "");
  EXPECT_GE(tickers.LastUpdated, before);
  EXPECT_LE(tickers.LastUpdated, after);

  const storage::FetcherState bars = State("stockbarspolygon");
  EXPECT_EQ(bars.StateString, StateHash(Fetcher(kBars)));
  EXPECT_EQ(bars.DependencyHash, tickers.StateString);
  EXPECT_EQ(bars.RunningStateHash, "");
  // The bars started after the list had ended: their start time, recorded as the last update,
  // is not before the list's.
  EXPECT_GE(bars.LastUpdated, tickers.LastUpdated);
  EXPECT_LE(bars.LastUpdated, after);
}

// Stopping with several jobs in flight: each is cancelled, the lines of the stop come in order,
// and every interrupted job has left its running hashes behind, so that the next start resumes
// it rather than rebuilding.
TEST_F(ControllerTest, StopWaitsForEveryJobAndTheNextStartResumesThem) {
  const std::vector<std::string_view> lists = {kTickers, kIndices, kCryptoPairs, kForexPairs};
  fake_.AddFault(
      {.path = "/v3/reference/tickers", .kind = fake::FaultKind::kStall, .times = 0, .delay = 60s});
  options_.stop_report_period = 1ms;
  {
    LogWatch log;
    Start(Config(lists));
    ASSERT_TRUE(log.WaitForCount("update reason=ConfigChanged", 4));
    // Each job is past its state write once it waits for its first request.
    ASSERT_TRUE(log.WaitForCount("[HTTP] wait for throttle", 4));
    Stop();

    const int stopping = log.IndexOf("Controller stopping…");
    const int waiting = log.IndexOf("Waiting for fetchers to complete…");
    const int completed = log.IndexOf("All fetchers completed");
    const int writer_stopped = log.IndexOf("StorageManager stopped");
    ASSERT_GE(stopping, 0);
    EXPECT_LT(stopping, waiting);
    EXPECT_LT(waiting, completed);
    EXPECT_LT(completed, writer_stopped);
    const std::vector<std::string>& lines = log.Lines();
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
      if (lines[i].find("[Stopping] running_jobs=") == std::string::npos) continue;
      EXPECT_GT(i, waiting);
      EXPECT_LT(i, completed);
      EXPECT_NE(lines[i].find(" ms"), std::string::npos) << lines[i];
    }
    // The jobs' end messages are dropped during the stop: nothing is recorded for them.
    EXPECT_EQ(log.Count("[JOB] fail"), 0);
  }

  for (std::string_view list : lists) {
    const config::JSONFetcher cfg = Fetcher(list);
    const storage::FetcherState state = State(config::GetSourceID(cfg));
    EXPECT_EQ(state.RunningStateHash, StateHash(cfg)) << config::GetSourceID(cfg);
    EXPECT_EQ(state.StateString, "");
  }

  fake_.ClearFaults();
  LogWatch log;
  Start(Config(lists));
  ASSERT_TRUE(log.WaitForCount("update reason=ResumeInterrupted", 4));
  ASSERT_TRUE(log.WaitForCount("[JOB] done", 4));
  Barrier();
  EXPECT_EQ(log.Count("update reason=ConfigChanged"), 0);
}

}  // namespace
}  // namespace qv::controller
