#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "controller/controller_fixture.h"
#include "controller/decisions.h"
#include "controller/fetcher_reaper.h"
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

std::string tableOf(std::string_view fetcher) {
  return initFetcher(Fetcher(fetcher))->Record->TableName();
}

class ReconfigurationTest : public ControllerTest {
 protected:
  void Apply(const config::JSONConfig& config) {
    ASSERT_TRUE(controller_->UpdateConfigChan.Send(config).ok());
  }

  config::JSONConfig InForce() {
    auto reply = std::make_shared<base::Channel<config::JSONConfig>>(1);
    EXPECT_TRUE(controller_->GetCurrentConfigChan.Send(reply).ok());
    std::optional<config::JSONConfig> config = reply->Receive();
    return config.value_or(config::JSONConfig{});
  }

  bool Exists(const std::string& table) {
    return storage_->TableExists(*base::Context::Background(), table).value();
  }

  // Starts the list and the bars with every aggregates request hanging, so that the bars job
  // runs until something cancels it.
  void StartWithBarsRunning(LogWatch& log,
                            const config::JSONConfig& config = Config({kTickers, kBars})) {
    fake_.AddFault({.path = "/v2/aggs", .kind = fake::FaultKind::kStall, .times = 0, .delay = 5s});
    Start(config);
    ASSERT_TRUE(log.WaitFor("[JOB] done tickerslistpolygon in "));
    ASSERT_TRUE(log.WaitFor("[JOB] start, sourceID=stockbarspolygon update reason=ConfigChanged"));
  }
};

// An idle fetcher that leaves the configuration loses its table and state row at once; a
// running one has its job cancelled and is purged once the job has reported its end.
TEST_F(ReconfigurationTest, RemovedFetchersArePurgedAtOnceOrAfterTheirJob) {
  LogWatch log;
  StartWithBarsRunning(log, Config({kTickers, kBars, kIndices}));
  ASSERT_TRUE(log.WaitForCount("[JOB] done indiceslistpolygon in ", 1));
  const std::string indices = tableOf(kIndices);
  ASSERT_TRUE(Exists(indices));

  Apply(Config({kTickers, kBars}));
  ASSERT_TRUE(log.WaitFor("[CFG] received new config (fetchers=2). Rebuilding…"));
  ASSERT_TRUE(log.WaitFor("[CFG] purged stored data for indiceslistpolygon"));
  ASSERT_TRUE(log.WaitFor("[CFG] applied"));
  Barrier();
  EXPECT_FALSE(Exists(indices));
  EXPECT_TRUE(State("indiceslistpolygon").SourceID.empty());
  EXPECT_TRUE(controller_->RuntimeActivity().at("stockbarspolygon").running);

  log.Mark();
  Apply(Config({kTickers}));
  ASSERT_TRUE(log.WaitFor("[CFG] stockbarspolygon removed from config → cancel"));
  ASSERT_TRUE(
      log.WaitFor("[CFG] scheduled purge for stockbarspolygon (will run after UpdateComplete)"));
  ASSERT_TRUE(log.WaitFor("[CFG] applied"));
  ASSERT_TRUE(log.WaitFor("[CFG] purged stored data for stockbarspolygon"));
  Barrier();
  EXPECT_TRUE(State("stockbarspolygon").SourceID.empty());
  EXPECT_FALSE(Exists(tableOf(kBars)));
  EXPECT_FALSE(controller_->IsFetcherActive("stockbarspolygon"));
  EXPECT_EQ(log.Count("no purge pending"), 0);
}

// Which changes cancel the running bars: their own plan, and the plan of the list they read.
TEST_F(ReconfigurationTest, ARunningJobIsCancelledWhenItsPlanChanges) {
  struct Case {
    const char* name;
    std::function<void(config::JSONConfig&)> change;
    const char* line;
    bool stalls;  // the bars lose their input
  };
  const std::vector<Case> cases = {
      {"bars interval",
       [](config::JSONConfig& c) {
         std::get<config::JSONStockBarsFetcherPG>(c.Fetchers[1].Metadata).Interval = "1Hour";
       },
       "[CFG] own plan changed → cancel stockbarspolygon", false},
      {"list removed", [](config::JSONConfig& c) { c.Fetchers.erase(c.Fetchers.begin()); },
       "[CFG] dependency plan changed → cancel stockbarspolygon", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stop();
    fake_.ClearFaults();
    storage_.reset();
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    openStorage();

    LogWatch log;
    StartWithBarsRunning(log);
    config::JSONConfig config = Config({kTickers, kBars});
    c.change(config);
    Apply(config);
    ASSERT_TRUE(log.WaitFor(c.line));
    ASSERT_TRUE(log.WaitFor("[JOB] fail stockbarspolygon in "));
    if (c.stalls) {
      ASSERT_TRUE(log.WaitForCount("missing dependency: requires table 'polygon_tickers'", 1));
    }
  }
}

// A changed interval restarts the cancelled bars with the new plan.
TEST_F(ReconfigurationTest, CancelledBarsRestartWithTheirNewPlan) {
  LogWatch log;
  StartWithBarsRunning(log);
  config::JSONConfig config = Config({kTickers, kBars});
  std::get<config::JSONStockBarsFetcherPG>(config.Fetchers[1].Metadata).Interval = "1Hour";
  Apply(config);
  ASSERT_TRUE(log.WaitFor("[CFG] own plan changed → cancel stockbarspolygon"));
  ASSERT_TRUE(log.WaitFor("[JOB] fail stockbarspolygon in "));
  fake_.ClearFaults();
  ASSERT_TRUE(log.WaitFor("[JOB] start, sourceID=stockbarspolygon update reason=ConfigChanged"));
  ASSERT_TRUE(log.WaitFor("[JOB] done stockbarspolygon in "));
  Barrier();
  EXPECT_EQ(State("stockbarspolygon").StateString, StateHash(config.Fetchers[1]));
}

// An index build is long database work done outside the controller's lock: the lookups of the
// data endpoints and the activity answer while it lasts.
TEST_F(ReconfigurationTest, LookupsAnswerWhileAnIndexBuilds) {
  LogWatch log;
  Start(Config({kTickers}));
  ASSERT_TRUE(log.WaitFor("[JOB] done tickerslistpolygon in "));
  const std::string tickers = tableOf(kTickers);
  // Enough rows that building an index takes a good while.
  ASSERT_TRUE(storage_
                  ->Exec(*base::Context::Background(),
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                         "WHERE i < 1000000) INSERT INTO " +
                             tickers +
                             "(ticker, name, active) SELECT printf('Z%07d', i), "
                             "printf('filler %d', i % 977), 1 FROM n")
                  .ok());
  config::JSONConfig config = Config({kTickers});
  config.Fetchers[0].Indexes = {{"name", "ticker"}};
  log.Mark();

  Apply(config);
  ASSERT_TRUE(log.WaitFor("[IDX] creating index: "));
  EXPECT_TRUE(controller_->IsFetcherActive("tickerslistpolygon"));
  EXPECT_NE(controller_->LookupPersistableProto("tickerslistpolygon"), nullptr);
  EXPECT_TRUE(controller_->RuntimeActivity().contains("tickerslistpolygon"));
  // Readers see the table as it was before the build commits.
  auto plan = storage::detail::StorageInternals::planIndexChanges(
      *storage_, *base::Context::Background(), tickers, config.Fetchers[0].Indexes);
  ASSERT_TRUE(plan.ok());
  EXPECT_FALSE(plan->empty()) << "the lookups waited for the index build";
  EXPECT_TRUE(log.WaitFor("[CFG] applied"));
}

// New index lists cancel nothing and start nothing; existing tables get them at once.
TEST_F(ReconfigurationTest, ChangedIndexesAreAppliedWithoutTouchingJobs) {
  LogWatch log;
  StartWithBarsRunning(log);
  config::JSONConfig config = Config({kTickers, kBars});
  config.Fetchers[0].Indexes = {{"ticker"}};
  const std::string tickers = tableOf(kTickers);
  auto before = storage::detail::StorageInternals::planIndexChanges(
      *storage_, *base::Context::Background(), tickers, {{"ticker"}});
  ASSERT_TRUE(before.ok());
  ASSERT_FALSE(before->empty());
  log.Mark();

  Apply(config);
  ASSERT_TRUE(log.WaitFor("[CFG] applied"));
  Barrier();
  auto after = storage::detail::StorageInternals::planIndexChanges(
      *storage_, *base::Context::Background(), tickers, {{"ticker"}});
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->empty());
  EXPECT_EQ(log.Count("→ cancel"), 0);
  EXPECT_EQ(log.Count("[JOB] start"), 0);
  EXPECT_TRUE(controller_->RuntimeActivity().at("stockbarspolygon").running);
  EXPECT_TRUE(controller_->RuntimeActivity().at("tickerslistpolygon").phase.empty());
}

// The new level is announced under the old one.
TEST_F(ReconfigurationTest, LogLevelChangesAreAnnouncedUnderTheOldLevel) {
  struct Case {
    log::Level from;
    const char* to;
    log::Level expected;
    int announced;
  };
  for (const Case& c :
       {Case{log::kInfo, "debug", log::kDebug, 1}, Case{log::kSilent, "info", log::kInfo, 0},
        Case{log::kInfo, "loud", log::kInfo, 0}}) {
    SCOPED_TRACE(c.to);
    Stop();
    LogWatch log(c.from);
    Start(Config({}));
    config::JSONConfig config = Config({});
    config.LogLevel = c.to;
    Apply(config);
    Barrier();
    EXPECT_EQ(log.Count("Did update log level: "), c.announced);
    EXPECT_EQ(log.Count("Did update log level: 4"), c.announced);
    EXPECT_EQ(log::CurrentLevel(), c.expected);
  }
}

// A configuration the service cannot run is refused whole and names what is unknown.
TEST_F(ReconfigurationTest, UnimplementedProvidersAndFetcherKindsAreRefused) {
  config::JSONConfig unknown_provider = Config({kTickers});
  unknown_provider.Providers.push_back({"bloomberg", "k", "free"});
  config::JSONConfig unknown_pair = Config({kTickers});
  unknown_pair.Fetchers.push_back(Fetcher(kIndices));
  unknown_pair.Fetchers.back().ProviderID = "alphavantage";
  ASSERT_FALSE(initFetcher(unknown_pair.Fetchers.back()).ok());

  LogWatch log;
  const config::JSONConfig original = Config({kIndices});
  Start(original);
  for (const auto& [config, cause] :
       {std::pair{unknown_provider, "Has not implemented provider to init: bloomberg"},
        std::pair{unknown_pair, "Provider is not implemented"}}) {
    SCOPED_TRACE(cause);
    Apply(config);
    ASSERT_TRUE(log.WaitFor("[CFG] rejected"));
    EXPECT_NE(log.Lines()[log.IndexOf("[CFG] rejected")].find(cause), std::string::npos);
    log.Mark();
    EXPECT_EQ(InForce(), original);
    EXPECT_FALSE(controller_->IsFetcherActive("tickerslistpolygon"));
  }
  EXPECT_EQ(log.Count("[CFG] applied"), 0);
}

// An applied configuration is saved; one the file check refuses stays in force, unsaved, and the
// failure is logged with the file and the cause.
TEST_F(ReconfigurationTest, AppliedConfigurationsAreSavedAndAFailedSaveIsLogged) {
  const std::string file = (dir_.path() / "quorvane-config.json").string();
  LogWatch log;
  Start(Config({}));
  const config::JSONConfig saved = Config({kIndices});
  Apply(saved);
  Barrier();
  Barrier();  // the save requested by the configuration is handled after it
  auto loaded = config::LoadJSONConfig(file);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(*loaded, saved);

  const config::JSONConfig duplicate = Config({kIndices, kIndices});
  Apply(duplicate);
  ASSERT_TRUE(log.WaitFor("Could not save configuration: "));
  const std::string& line = log.Lines()[log.IndexOf("Could not save configuration: ")];
  EXPECT_NE(line.find(file), std::string::npos) << line;
  EXPECT_NE(line.find("duplicate fetcher"), std::string::npos) << line;
  EXPECT_EQ(InForce(), duplicate);
  EXPECT_EQ(config::LoadJSONConfig(file).value(), saved);
}

// Fetcher states that cannot be read stop the rebuild: the configuration is in force, but the
// fetchers and checks stay as they were and nothing is saved.
TEST_F(ReconfigurationTest, AnUnreadableStateTableLeavesTheFetchersAsTheyWere) {
  LogWatch log;
  Start(Config({}));
  const base::ContextPtr background = base::Context::Background();
  ASSERT_TRUE(storage_->Exec(*background, "DROP TABLE IF EXISTS _fetcher_state").ok());
  ASSERT_TRUE(storage_->Exec(*background, "CREATE TABLE _fetcher_state (x)").ok());

  const config::JSONConfig config = Config({kIndices});
  Apply(config);
  ASSERT_TRUE(log.WaitFor("Could not rebuild runtime fetchers: "));
  Barrier();
  Barrier();
  EXPECT_EQ(InForce(), config);
  EXPECT_FALSE(controller_->IsFetcherActive("indiceslistpolygon"));
  EXPECT_EQ(log.Count("[CFG] applied"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "quorvane-config.json"));
}

// A fetcher that failed with a wrong key waits a long time; the corrected key gives the provider
// a new object and ends the wait, so the fetcher runs at once with the new key.
TEST_F(ReconfigurationTest, AChangedKeyTakesEffectAndEndsTheWait) {
  options_.retry_base = 1h;
  options_.retry_max = 2h;
  LogWatch log;
  config::JSONConfig config = Config({kIndices});
  config.Providers[0].APIKey = "wrong-key";
  Start(config);
  ASSERT_TRUE(log.WaitFor("[JOB] fail indiceslistpolygon in "));
  ASSERT_TRUE(log.WaitFor("[JOB] indiceslistpolygon waits 1h0m0s before its next run"));

  Apply(Config({kIndices}));
  ASSERT_TRUE(log.WaitFor("[JOB] start, sourceID=indiceslistpolygon"));
  ASSERT_TRUE(log.WaitFor("[JOB] done indiceslistpolygon in "));
  Barrier();
  EXPECT_EQ(controller_->RuntimeActivity().at("indiceslistpolygon").failures, 0);
}

// The reaper on its own: a job end without a pending purge is only reported, a purge that fails
// names the fetcher, and a deferred purge cancels the job and runs when it ends.
TEST(FetcherReaperTest, DefersPurgesUntilTheJobEnds) {
  ::qv::testing::TempDir dir;
  auto opened = storage::SqliteStorage::Open(*base::Context::Background(),
                                             (dir.path() / "reaper.db").string());
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  storage::Storage& storage = **opened;
  const storage::FetcherPersistable* record = initFetcher(Fetcher(kIndices))->Record;
  ASSERT_TRUE(
      storage.Exec(*base::Context::Background(), storage::SqliteCreateTableSql(*record)).ok());
  ASSERT_TRUE(storage.ReadAllFetcherStates(*base::Context::Background()).ok());

  LogWatch log;
  FetcherReaper reaper(storage);
  reaper.OnJobComplete(*base::Context::Background(), "indiceslistpolygon");
  EXPECT_EQ(log.Count("UpdateComplete for indiceslistpolygon but no purge pending"), 1);

  base::ContextPtr cancelled = base::Context::WithCancel(base::Context::Background());
  cancelled->Cancel();
  reaper.PurgeNow(*cancelled, "indiceslistpolygon", record->TableName());
  EXPECT_EQ(log.Count("purge indiceslistpolygon: "), 1);
  EXPECT_TRUE(storage.TableExists(*base::Context::Background(), record->TableName()).value());

  bool job_cancelled = false;
  reaper.RequestDeferredPurge("indiceslistpolygon", record->TableName(),
                              [&job_cancelled] { job_cancelled = true; });
  EXPECT_TRUE(job_cancelled);
  EXPECT_TRUE(storage.TableExists(*base::Context::Background(), record->TableName()).value());
  reaper.OnJobComplete(*base::Context::Background(), "indiceslistpolygon");
  EXPECT_EQ(log.Count("[CFG] purged stored data for indiceslistpolygon"), 1);
  EXPECT_FALSE(storage.TableExists(*base::Context::Background(), record->TableName()).value());
  reaper.OnJobComplete(*base::Context::Background(), "indiceslistpolygon");
  EXPECT_EQ(log.Count("no purge pending"), 2);
}

}  // namespace
}  // namespace qv::controller
