#include "controller/controller.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "controller/controller_fixture.h"
#include "controller/decisions.h"
#include "storage/sqlite/sqlite_ddl.h"
#include "storage/sqlite/sqlite_storage_internal.h"

namespace qv::controller {
namespace {

using namespace std::chrono_literals;
using testing::ControllerTest;
using testing::Fetcher;
using testing::kBars;
using testing::kIndices;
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

// Conditions that end the process at start come back from New as errors with their messages.
TEST_F(ControllerTest, NewReportsFatalConditions) {
  {
    config::JSONConfig config = Config({kTickers});
    config.Providers.push_back({"finnhub", "key", "free"});
    auto built = New(config);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().Message(), "Has not implemented provider to init: finnhub");
  }
  {
    config::JSONConfig config = Config({});
    config::JSONFetcher fetcher = Fetcher(kTickers);
    fetcher.ProviderID = "finnhub";
    config.Fetchers.push_back(fetcher);
    auto built = New(config);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().Message(), "Provider is not implemented for this fetcher type");
  }
}

TEST_F(ControllerTest, NewStopsOnAnUnreadableStateTable) {
  ASSERT_TRUE(storage_->Exec(*base::Context::Background(), "CREATE TABLE _fetcher_state (x)").ok());
  auto built = New(Config({kTickers}));
  ASSERT_FALSE(built.ok());
  EXPECT_TRUE(built.error().Message().starts_with("FATAL: could not load fetcher states from DB: "))
      << built.error().Message();
}

// Construction brings the indexes of tables that exist in line with the configuration; a table
// that does not exist yet is left for its first write.
TEST_F(ControllerTest, NewSyncsTheIndexesOfExistingTables) {
  const base::ContextPtr background = base::Context::Background();
  config::JSONConfig config = Config({kIndices, kCryptoPairs});
  config.Fetchers[0].Indexes = {{"ticker"}};
  config.Fetchers[1].Indexes = {{"ticker"}};
  const storage::FetcherPersistable* indices = initFetcher(config.Fetchers[0])->Record;
  const std::string crypto = initFetcher(config.Fetchers[1])->Record->TableName();
  ASSERT_TRUE(storage_->Exec(*background, storage::SqliteCreateTableSql(*indices)).ok());
  auto before = storage::detail::StorageInternals::planIndexChanges(
      *storage_, *background, indices->TableName(), {{"ticker"}});
  ASSERT_TRUE(before.ok());
  ASSERT_FALSE(before->empty());

  auto built = New(config);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  auto after = storage::detail::StorageInternals::planIndexChanges(
      *storage_, *background, indices->TableName(), {{"ticker"}});
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->empty());
  EXPECT_FALSE(storage_->TableExists(*background, crypto).value());
}

// Bars without their list: the problems are printed once, nothing starts however many scans
// pass, and a configuration that adds the list ends the stall.
TEST_F(ControllerTest, ValidationErrorsStallTheScanUntilAFixedConfiguration) {
  options_.status_period = 2 * options_.fetch_period;
  LogWatch log;
  Start(Config({kBars}));
  ASSERT_TRUE(log.WaitFor("CONFIG ERROR: One or more fetchers have validation errors:"));
  ASSERT_TRUE(log.WaitFor("  - Fetcher 'stockbarspolygon':"));
  ASSERT_TRUE(log.WaitFor(
      "    - missing dependency: requires table 'polygon_tickers', which is not produced by any "
      "active fetcher"));
  ASSERT_TRUE(log.WaitFor("The application will not run until the config is fixed."));
  // Nothing can be waited for here: the stall shows in what does not happen over many scans.
  std::this_thread::sleep_for(15 * options_.fetch_period);
  Barrier();
  EXPECT_EQ(log.Count("CONFIG ERROR"), 1);
  EXPECT_EQ(log.Count("[JOB] start"), 0);
  EXPECT_EQ(log.Count("[Heartbeat]"), 0);
  EXPECT_TRUE(fake_.Requests().empty());

  ASSERT_TRUE(controller_->UpdateConfigChan.Send(Config({kTickers, kBars})).ok());
  ASSERT_TRUE(log.WaitFor("[JOB] start, sourceID=tickerslistpolygon update reason=ConfigChanged"));
  ASSERT_TRUE(log.WaitFor("[JOB] start, sourceID=stockbarspolygon update reason=ConfigChanged"));
  ASSERT_TRUE(log.WaitFor("[Heartbeat] running_jobs="));
  EXPECT_EQ(log.Count("CONFIG ERROR"), 1);
}

// A failing fetcher waits before each new run, the wait doubling up to its cap; every run sends
// one request, so the fake sees exactly as many requests as there were runs.
TEST_F(ControllerTest, FailedRunsWaitLongerEachTimeUpToTheCap) {
  fake_.AddFault({.path = "/v3/reference/tickers",
                  .kind = fake::FaultKind::kStatus,
                  .status = 403,
                  .times = 0});
  LogWatch log;
  Start(Config({kIndices}));
  for (const char* wait : {"waits 50ms", "waits 100ms", "waits 200ms", "waits 200ms"}) {
    ASSERT_TRUE(log.WaitFor("[JOB] fail indiceslistpolygon in ")) << wait;
    ASSERT_TRUE(log.WaitFor(std::string("[JOB] indiceslistpolygon ") + wait));
  }
  Stop();
  // One more run may have started before the stop; it ends cancelled, without a failure line,
  // and may or may not have reached the fake.
  const int runs = log.Count("[JOB] start, sourceID=indiceslistpolygon");
  const int failures = log.Count("[JOB] fail indiceslistpolygon");
  EXPECT_GE(failures, 4);
  EXPECT_GE(runs, failures);
  EXPECT_LE(runs, failures + 1);
  EXPECT_GE(RequestsTo("/v3/reference/tickers"), failures);
  EXPECT_LE(RequestsTo("/v3/reference/tickers"), runs);
}

// With a long wait, no scan restarts the failed fetcher; its runtime activity shows the wait,
// and a change of its configuration lifts it at once.
TEST_F(ControllerTest, AConfigurationChangeLiftsTheWaitAfterAFailure) {
  fake_.AddFault({.path = "/v3/reference/tickers",
                  .kind = fake::FaultKind::kStatus,
                  .status = 403,
                  .times = 1});
  options_.retry_base = std::chrono::hours(1);
  options_.retry_max = std::chrono::hours(2);
  LogWatch log;
  config::JSONConfig config = Config({kIndices});
  Start(config);
  ASSERT_TRUE(log.WaitFor("[JOB] fail indiceslistpolygon in "));
  ASSERT_TRUE(log.WaitFor("[JOB] indiceslistpolygon waits 1h0m0s before its next run"));
  std::this_thread::sleep_for(15 * options_.fetch_period);
  Barrier();
  EXPECT_EQ(RequestsTo("/v3/reference/tickers"), 1);
  const FetcherActivity activity = controller_->RuntimeActivity().at("indiceslistpolygon");
  EXPECT_EQ(activity.phase, "failed");
  EXPECT_FALSE(activity.running);
  EXPECT_EQ(activity.failures, 1);
  ASSERT_TRUE(activity.retry_in.has_value());
  EXPECT_GT(*activity.retry_in, std::chrono::minutes(59));

  std::get<config::JSONIndicesListFetcherPG>(config.Fetchers[0].Metadata).MaxItems = 5;
  ASSERT_TRUE(controller_->UpdateConfigChan.Send(config).ok());
  ASSERT_TRUE(log.WaitFor("[JOB] start, sourceID=indiceslistpolygon update reason=ConfigChanged"));
  ASSERT_TRUE(log.WaitFor("[JOB] done indiceslistpolygon in "));
}

// A used-up daily request quota holds its fetcher until the next midnight UTC instead of the
// back-off: no request goes out meanwhile, and the back-off does not grow.
TEST_F(ControllerTest, AUsedUpDailyQuotaHoldsTheFetcherUntilMidnightUtc) {
  // The quota reads noon UTC, half a day from its midnight whenever the test runs.
  const auto now = std::chrono::system_clock::now();
  auto noon = std::chrono::floor<std::chrono::days>(now) + 12h;
  if (noon <= now) noon += 24h;
  options_.quota_clock_ahead = noon - now;
  fake_.AddFault({"/query", fake::FaultKind::kAVInformation, 200, 0});
  LogWatch log;
  Start(Config({kAlphaVantageTickers}));
  ASSERT_TRUE(log.WaitFor("[JOB] fail tickerslistalphavantage in "));
  ASSERT_TRUE(log.WaitFor("[JOB] tickerslistalphavantage waits "));
  std::this_thread::sleep_for(15 * options_.fetch_period);
  Barrier();
  EXPECT_EQ(RequestsTo("/query"), 1);
  const FetcherActivity activity = controller_->RuntimeActivity().at("tickerslistalphavantage");
  EXPECT_EQ(activity.phase, "failed");
  EXPECT_EQ(activity.failures, 0);
  ASSERT_TRUE(activity.retry_in.has_value());
  EXPECT_GT(*activity.retry_in, 11h);
  EXPECT_LE(*activity.retry_in, 12h);
}

// The state write before a job fails: the job does not start, and the fetcher is released, so
// that a later scan (after the wait of a failure) tries again and runs once the write goes through.
TEST_F(ControllerTest, AFailedStateWriteBeforeAJobReleasesTheFetcher) {
  const base::ContextPtr background = base::Context::Background();
  ASSERT_TRUE(storage_->ReadAllFetcherStates(*background).ok());
  ASSERT_TRUE(storage_
                  ->Exec(*background,
                         "CREATE TRIGGER refuse BEFORE INSERT ON _fetcher_state"
                         " BEGIN SELECT RAISE(ABORT, 'state refused'); END")
                  .ok());
  LogWatch log;
  Start(Config({kIndices}));
  ASSERT_TRUE(log.WaitForCount("Could not write running state hash for indiceslistpolygon: ", 2));
  Barrier();
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_FALSE(controller_->RuntimeActivity().at("indiceslistpolygon").running);
  ASSERT_TRUE(storage_->Exec(*background, "DROP TRIGGER refuse").ok());
  ASSERT_TRUE(log.WaitFor("[JOB] done indiceslistpolygon in "));
  Barrier();
  // The first run that got going is the one that was recorded, as a rebuild.
  EXPECT_EQ(log.Count("update reason=ResumeInterrupted"), 0);
  EXPECT_EQ(State("indiceslistpolygon").StateString, StateHash(Fetcher(kIndices)));
}

// A reload request stays recorded until a run answering it succeeds: a failed full refresh is
// run again as one, and only its success clears the request.
TEST_F(ControllerTest, AReloadRequestStaysUntilItsRunSucceeds) {
  const config::JSONFetcher indices = Fetcher(kIndices);
  storage::FetcherState state;
  state.SourceID = "indiceslistpolygon";
  state.StateString = StateHash(indices);
  state.LastUpdated = nowMillis();
  state.ForceFullRefresh = 1;
  WriteState(state);
  fake_.AddFault({.path = "/v3/reference/tickers",
                  .kind = fake::FaultKind::kStatus,
                  .status = 403,
                  .times = 1});
  options_.retry_base = std::chrono::hours(1);
  LogWatch log;
  Start(Config({kIndices}));
  ASSERT_TRUE(log.WaitFor("[JOB] start, sourceID=indiceslistpolygon update reason=ConfigChanged"));
  ASSERT_TRUE(log.WaitFor("[JOB] fail indiceslistpolygon in "));
  Barrier();
  EXPECT_EQ(State("indiceslistpolygon").ForceFullRefresh, 1);
  Stop();

  // A restart forgets the wait, not the request.
  LogWatch& again = log;
  again.Mark();
  Start(Config({kIndices}));
  ASSERT_TRUE(
      again.WaitFor("[JOB] start, sourceID=indiceslistpolygon update reason=ConfigChanged"));
  ASSERT_TRUE(again.WaitFor("[JOB] done indiceslistpolygon in "));
  Barrier();
  const storage::FetcherState stored = State("indiceslistpolygon");
  EXPECT_EQ(stored.ForceFullRefresh, 0);
  EXPECT_EQ(stored.StateString, StateHash(indices));
}

// A list asked to reload is not ready for its readers while the reload fails: the bars wait for a
// list the user has asked to replace instead of fetching from it.
TEST_F(ControllerTest, ReadersWaitForAListWhoseReloadFails) {
  storage::FetcherState list;
  list.SourceID = "tickerslistpolygon";
  list.StateString = StateHash(Fetcher(kTickers));
  list.LastUpdated = nowMillis();
  list.ForceFullRefresh = 1;
  WriteState(list);
  storage::FetcherState bars;
  bars.SourceID = "stockbarspolygon";
  bars.StateString = StateHash(Fetcher(kBars));
  bars.DependencyHash = list.StateString;
  WriteState(bars);
  fake_.AddFault({.path = "/v3/reference/tickers",
                  .kind = fake::FaultKind::kStatus,
                  .status = 500,
                  .times = 0});
  options_.retry_base = std::chrono::hours(1);
  LogWatch log;
  Start(Config({kTickers, kBars}));
  ASSERT_TRUE(log.WaitFor("[JOB] fail tickerslistpolygon in "));
  Barrier();
  Barrier();
  EXPECT_EQ(log.Count("sourceID=stockbarspolygon"), 0);
  EXPECT_EQ(State("tickerslistpolygon").ForceFullRefresh, 1);

  // Paused, the list will not reload, and its readers go on with what it holds.
  ASSERT_TRUE(controller_->TogglePauseFetcher("tickerslistpolygon").ok());
  ASSERT_TRUE(log.WaitFor("[JOB] start, sourceID=stockbarspolygon"));
}

// A write of a running job fails: the job is cancelled, ends as cancelled with its running hashes
// kept, waits, and resumes; its last successful run stays the one on record.
TEST_F(ControllerTest, AStorageErrorCancelsTheJobThatWrote) {
  {
    LogWatch log;
    Start(Config({kTickers}));
    ASSERT_TRUE(log.WaitFor("[JOB] done tickerslistpolygon in "));
    Barrier();
    Stop();
  }
  const config::JSONFetcher bars = Fetcher(kBars);
  const storage::FetcherPersistable* record = initFetcher(bars)->Record;
  const std::string table = record->TableName();
  ASSERT_TRUE(
      storage_->Exec(*base::Context::Background(), storage::SqliteCreateTableSql(*record)).ok());
  ASSERT_TRUE(storage_
                  ->Exec(*base::Context::Background(),
                         "CREATE TRIGGER refuse BEFORE INSERT ON " + table +
                             " BEGIN SELECT RAISE(ABORT, 'bars refused'); END")
                  .ok());
  storage::FetcherState stale;
  stale.SourceID = "stockbarspolygon";
  stale.StateString = StateHash(bars);
  stale.DependencyHash = State("tickerslistpolygon").StateString;
  WriteState(stale);

  LogWatch log;
  Start(Config({kTickers, kBars}));
  ASSERT_TRUE(log.WaitFor("[JOB] start, sourceID=stockbarspolygon update reason=DataStale"));
  ASSERT_TRUE(log.WaitFor("CRITICAL DB error from 'stockbarspolygon': "));
  ASSERT_TRUE(log.WaitFor("[JOB] fail stockbarspolygon in "));
  ASSERT_TRUE(log.WaitFor("[JOB] stockbarspolygon waits 50ms before its next run"));
  ASSERT_TRUE(
      log.WaitFor("[JOB] start, sourceID=stockbarspolygon update reason=ResumeInterrupted"));
  ASSERT_TRUE(log.WaitFor("[JOB] stockbarspolygon waits 100ms before its next run"));
  Barrier();
  EXPECT_EQ(log.Count("[JOB] done stockbarspolygon"), 0);
  EXPECT_EQ(log.Count("No running job with ID"), 0);
  EXPECT_NE(log.IndexOf("bars refused"), -1);
  EXPECT_EQ(controller_->RuntimeActivity().at("stockbarspolygon").phase, "canceled");
  const storage::FetcherState stored = State("stockbarspolygon");
  EXPECT_EQ(stored.RunningStateHash, StateHash(bars));
  EXPECT_EQ(stored.StateString, stale.StateString);
  EXPECT_EQ(stored.LastUpdated, 0);
}

// The list's configuration changes while its bars run: the change cancels the bars, the list's
// new run succeeds with a new state, and the bars restart against the new list.
TEST_F(ControllerTest, AListsNewStateCancelsItsRunningBars) {
  // Every aggregates request hangs for a while, so the bars job runs until it is cancelled; the
  // hang is lifted once it has been, and a restart caught in it gets through when it ends.
  fake_.AddFault({.path = "/v2/aggs", .kind = fake::FaultKind::kStall, .times = 0, .delay = 5s});
  LogWatch log;
  config::JSONConfig config = Config({kTickers, kBars});
  Start(config);
  ASSERT_TRUE(log.WaitFor("[JOB] done tickerslistpolygon in "));
  ASSERT_TRUE(log.WaitFor("[JOB] start, sourceID=stockbarspolygon update reason=ConfigChanged"));

  std::get<config::JSONTickersListFetcherPG>(config.Fetchers[0].Metadata).SpecificTickers =
      std::vector<std::string>{"AAPL", "MSFT", "NVDA"};
  ASSERT_TRUE(controller_->UpdateConfigChan.Send(config).ok());
  ASSERT_TRUE(log.WaitFor("[CFG] dependency plan changed → cancel stockbarspolygon"));
  // The cancelled bars and the list's new run end in either order.
  ASSERT_TRUE(log.WaitForCount("[JOB] fail stockbarspolygon in ", 1));
  ASSERT_TRUE(log.WaitForCount("[JOB] done tickerslistpolygon in ", 2));
  fake_.ClearFaults();
  // The bars run again: a rebuild, or a continuation fitted to the new list when the cancelled run
  // had already begun to fill its table.
  ASSERT_TRUE(log.WaitForCount("[JOB] start, sourceID=stockbarspolygon update reason=", 2));
  ASSERT_TRUE(log.WaitFor("[JOB] done stockbarspolygon in "));
  Barrier();
  const storage::FetcherState bars = State("stockbarspolygon");
  EXPECT_EQ(bars.DependencyHash, StateHash(config.Fetchers[0]));
}

}  // namespace
}  // namespace qv::controller
