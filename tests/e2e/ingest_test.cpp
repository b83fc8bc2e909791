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
  std::unique_ptr<ServiceProcess> start() {
    return std::make_unique<ServiceProcess>(dir_.path(), fake_.BaseURL());
  }
  // Starts the service and stops it with SIGINT once a status line reports no running job: the
  // first comes ten seconds in, long after every fetcher that needed a run has had it.
  void runUntilIdle() {
    auto service = start();
    ASSERT_TRUE(service->WaitForLine("[Heartbeat] running_jobs=0 ")) << service->Output();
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
  // dozens of times. Minute bars may have become stale meanwhile; the daily lists and bars not.
  auto service = start();
  ASSERT_TRUE(service->WaitForLine("[Heartbeat]")) << service->Output();
  ASSERT_EQ(service->Interrupt(), 0) << service->Errors();
  for (const char* reason : {"ConfigChanged", "ResumeInterrupted", "DependencyUpdated"}) {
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
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> moment_ms(0, 1500);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto service = start();
    ASSERT_TRUE(service->WaitForLine("Controller running")) << service->Output();
    if (round > 0) {
      // The restart has recovered the database left by the kill.
      ReadOnlyDatabase db = database();
      ASSERT_EQ(db.Text("PRAGMA integrity_check"), "ok");
      EXPECT_EQ(DuplicateBars(db), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
    EXPECT_EQ(service->Kill(), 128 + SIGKILL);
  }

  fake_.ClearFaults();
  runUntilIdle();
  ASSERT_EQ(database().Text("PRAGMA integrity_check"), "ok");
  expectPolygonMinuteBarsComplete();
  expectAlphaVantageDailyBarsComplete();
}

}  // namespace
}  // namespace qv::e2e
