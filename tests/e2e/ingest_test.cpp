// The real service binary ingesting from build/fake_provider: what it stores, what a restart
// starts, and what survives interrupts and kills.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "service_harness.h"
#include "stored_bars.h"

namespace qv::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class IngestTest : public ::testing::Test {
 protected:
  void writeConfig(const std::vector<std::string>& fetchers) {
    std::ofstream(dir_ / "quorvane-config.json") << ServiceConfig(fetchers);
  }
  // The service prints its status line every second instead of every ten.
  std::unique_ptr<ServiceProcess> start() {
    return std::make_unique<ServiceProcess>(
        dir_.path(), fake_.BaseURL(), std::vector<std::string>{"QUORVANE_TEST_HEARTBEAT_MS=1000"});
  }
  // Whether each of the `fetchers` configured has recorded a successful run and none is running.
  bool allRunsRecorded(std::int64_t fetchers) const {
    return database().Number(
               "SELECT COUNT(*) FROM _fetcher_state WHERE COALESCE(running_state_hash, '') = '' "
               "AND COALESCE(state_string, '') <> ''") == fetchers;
  }
  // Waits until the service has nothing left to do: two status lines in a row report no running
  // job, and after each every configured fetcher has recorded a successful run. Between the two
  // lines the scan has run again with those runs recorded and started nothing that is still going.
  ::testing::AssertionResult waitUntilIdle(ServiceProcess& service, std::int64_t fetchers) const {
    const std::string status = "[Heartbeat] ";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool previous_idle = false;
    std::size_t from = service.Output().size();
    while (std::chrono::steady_clock::now() < deadline) {
      if (!service.WaitForLine(status, std::chrono::seconds(30), from)) break;
      const std::size_t at = service.Output().find(status, from);
      from = at + status.size();
      if (!service.WaitForLine("\n", std::chrono::seconds(5), from)) break;  // the whole line
      const bool idle =
          service.Output().compare(from, 15, "running_jobs=0 ") == 0 && allRunsRecorded(fetchers);
      if (idle && previous_idle) return ::testing::AssertionSuccess();
      previous_idle = idle;
    }
    return ::testing::AssertionFailure() << "the service did not become idle\n" << service.Output();
  }
  // Starts the service and stops it with SIGINT once it is idle.
  void runUntilIdle(std::int64_t fetchers) {
    auto service = start();
    ASSERT_TRUE(waitUntilIdle(*service, fetchers));
    ASSERT_EQ(service->Interrupt(), 0) << service->Errors();
    EXPECT_EQ(
        database().Number("SELECT COUNT(*) FROM _fetcher_state WHERE running_state_hash <> ''"), 0)
        << service->Output();
  }
  ReadOnlyDatabase database() const { return ReadOnlyDatabase(dir_ / "quorvane-database.db"); }

  void expectPolygonMinuteBarsComplete() const {
    ExpectPolygonMinuteBarsComplete(dir_ / "quorvane-database.db", fake_);
  }
  void expectAlphaVantageDailyBarsComplete() const {
    ExpectAlphaVantageDailyBarsComplete(dir_ / "quorvane-database.db", fake_);
  }

  FakeProviderProcess fake_{8};
  testing::TempDir dir_;
};

TEST_F(IngestTest, FillsEveryTableAsServedAndARestartStartsNothingCurrent) {
  writeConfig({kPolygonTickers, kPolygonMinuteBars, kAlphaVantageTickers, kAlphaVantageDailyBars});
  {
    auto service = start();
    for (const char* id : {"tickerslistpolygon", "stockbarspolygon", "tickerslistalphavantage",
                           "stockbarsalphavantage"}) {
      ASSERT_TRUE(service->WaitForLine(JobDone(id))) << id << "\n" << service->Output();
      EXPECT_THAT(service->Output(), HasSubstr(JobStart(id, "ConfigChanged")));
    }
    ASSERT_EQ(service->Interrupt(), 0) << service->Errors();
  }

  {
    ReadOnlyDatabase db = database();
    std::set<std::string> tickers;
    for (const auto& row : db.Rows("SELECT ticker FROM polygon_tickers")) tickers.insert(row[0]);
    EXPECT_EQ(tickers, ServedPolygonTickers(fake_));
    std::set<std::string> symbols;
    for (const auto& row : db.Rows("SELECT symbol FROM alphavantage_tickers"))
      symbols.insert(row[0]);
    EXPECT_EQ(symbols, ServedAlphaVantageSymbols(fake_));
    EXPECT_EQ(db.Number("SELECT COUNT(*) FROM _fetcher_state WHERE running_state_hash <> '' OR "
                        "state_string IS NULL OR state_string = ''"),
              0)
        << "every run finished and recorded its state";
  }
  expectPolygonMinuteBarsComplete();
  expectAlphaVantageDailyBarsComplete();

  auto states = [this] {
    return database().Rows(
        "SELECT source_id, state_string, last_updated_ms FROM _fetcher_state "
        "WHERE source_id <> 'stockbarspolygon' ORDER BY source_id");
  };
  const auto before = states();
  // The restart waits for the first status line: by then the scan has visited every fetcher
  // several times. Minute bars may have become stale meanwhile; the daily lists and bars not.
  auto service = start();
  ASSERT_TRUE(service->WaitForLine("[Heartbeat]")) << service->Output();
  ASSERT_EQ(service->Interrupt(), 0) << service->Errors();
  for (const char* reason :
       {"ConfigChanged", "ResumeInterrupted", "DependencyUpdated", "SettingsChanged"}) {
    EXPECT_THAT(service->Output(), Not(HasSubstr("update reason=" + std::string(reason))));
  }
  for (const char* id :
       {"tickerslistpolygon", "tickerslistalphavantage", "stockbarsalphavantage"}) {
    EXPECT_THAT(service->Output(), Not(HasSubstr("sourceID=" + std::string(id) + " ")));
  }
  EXPECT_EQ(states(), before);
}

TEST_F(IngestTest, AnInterruptedBarsRunResumesAndStoresEveryBarOnce) {
  writeConfig({kPolygonTickers, kPolygonMinuteBars});
  // Every aggregates answer takes a second, so the run is still going after the first one.
  fake_.AddFault(R"({"path":"/v2/aggs","kind":"slow","delay_ms":1000,"times":0})");
  {
    auto service = start();
    ASSERT_TRUE(service->WaitForLine(JobStart("stockbarspolygon", "ConfigChanged")))
        << service->Output();
    ASSERT_TRUE(service->WaitForLine(" items for ticker [")) << service->Output();
    ASSERT_EQ(service->Interrupt(), 0) << service->Errors();
    EXPECT_THAT(service->Output(), Not(HasSubstr(JobDone("stockbarspolygon"))));
  }
  ReadOnlyDatabase db = database();
  EXPECT_NE(db.Text("SELECT running_state_hash FROM _fetcher_state WHERE source_id = "
                    "'stockbarspolygon'"),
            "");
  EXPECT_LT(db.Number("SELECT COUNT(DISTINCT ticker) FROM polygon_stock_bars"),
            static_cast<std::int64_t>(ServedPolygonTickers(fake_).size()))
      << "the interrupt came too late to test a resume";

  fake_.ClearFaults();
  {
    auto service = start();
    ASSERT_TRUE(service->WaitForLine(JobDone("stockbarspolygon"))) << service->Output();
    EXPECT_THAT(service->Output(), HasSubstr(JobStart("stockbarspolygon", "ResumeInterrupted")));
    EXPECT_THAT(service->Output(), Not(HasSubstr("sourceID=tickerslistpolygon ")));
    ASSERT_EQ(service->Interrupt(), 0) << service->Errors();
  }
  expectPolygonMinuteBarsComplete();
}

TEST_F(IngestTest, KilledAtRandomMomentsTheDatabaseStaysWholeAndTheRunCompletes) {
  writeConfig({kPolygonTickers, kPolygonMinuteBars, kAlphaVantageTickers, kAlphaVantageDailyBars});
  // Slow answers stretch the ingest over several rounds, so kills land in every stage of it.
  fake_.AddFault(R"({"path":"/v2/aggs","kind":"slow","delay_ms":400,"times":0})");
  constexpr std::int64_t kFetchers = 4;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> moment_ms(0, 1500);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto service = start();
    ASSERT_TRUE(service->WaitForLine("Controller running"))
        << service->Output() << service->Errors();
    if (round > 0) {
      // The restart has recovered the database left by the kill.
      ReadOnlyDatabase db = database();
      ASSERT_EQ(DatabaseDamage(db), "");
      EXPECT_EQ(DuplicateBars(db), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
    EXPECT_EQ(service->Kill(), 128 + SIGKILL);
  }

  fake_.ClearFaults();
  runUntilIdle(kFetchers);
  ASSERT_EQ(DatabaseDamage(database()), "");
  expectPolygonMinuteBarsComplete();
  expectAlphaVantageDailyBarsComplete();
}

}  // namespace
}  // namespace qv::e2e
