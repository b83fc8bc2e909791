#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "controller/controller.h"
#include "controller/controller_fixture.h"

namespace qv::controller {
namespace {

using namespace std::chrono_literals;
using testing::ControllerTest;
using testing::kBars;
using testing::kTickers;
using testing::LogWatch;

constexpr std::string_view kIndices =
    R"({"type":"indiceslist","provider_id":"polygon","should_keep_updated":true,
        "metadata":{"specific_tickers":null,"maxItems":0}})";

class ControlTest : public ControllerTest {
 protected:
  // Every reference-list request hangs, so a list's job runs until it is cancelled.
  void StallLists() {
    fake_.AddFault({.path = "/v3/reference/tickers",
                    .kind = fake::FaultKind::kStall,
                    .times = 0,
                    .delay = 60s});
  }
};

TEST_F(ControlTest, UnknownFetchersAreRefusedAndNothingIsWritten) {
  Start(Config({kTickers}));
  auto paused = controller_->TogglePauseFetcher("nosuchfetcher");
  ASSERT_FALSE(paused.ok());
  EXPECT_EQ(paused.error().Message(), R"(unknown fetcher "nosuchfetcher")");
  auto reload = controller_->RequestReloadFetcher("nosuchfetcher");
  ASSERT_FALSE(reload.ok());
  EXPECT_EQ(reload.error().Message(), R"(unknown fetcher "nosuchfetcher")");
  Stop();
  EXPECT_EQ(State("nosuchfetcher").SourceID, "");
}

// Pausing a running fetcher cancels its job and keeps it from starting, across a restart;
// resuming lets the interrupted run go on.
TEST_F(ControlTest, PauseCancelsTheJobAndHoldsTheFetcherUntilResumed) {
  StallLists();
  LogWatch log;
  Start(Config({kTickers, kIndices}));
  ASSERT_TRUE(log.WaitFor("[JOB] start, sourceID=tickerslistpolygon update reason=ConfigChanged"));

  auto paused = controller_->TogglePauseFetcher("tickerslistpolygon");
  ASSERT_TRUE(paused.ok()) << paused.error().Message();
  EXPECT_TRUE(*paused);
  ASSERT_TRUE(log.WaitFor("[PAUSE] cancel running tickerslistpolygon"));
  ASSERT_TRUE(log.WaitFor("[JOB] fail tickerslistpolygon in "));
  EXPECT_EQ(State("tickerslistpolygon").Paused, 1);
  Stop();

  // Still paused after a restart: the other list runs to its end, this one never starts.
  fake_.ClearFaults();
  log.Mark();
  Start(Config({kTickers, kIndices}));
  ASSERT_TRUE(log.WaitFor("[JOB] done indiceslistpolygon in "));
  Barrier();
  EXPECT_EQ(log.Count("sourceID=tickerslistpolygon"), 0);

  auto resumed = controller_->TogglePauseFetcher("tickerslistpolygon");
  ASSERT_TRUE(resumed.ok()) << resumed.error().Message();
  EXPECT_FALSE(*resumed);
  ASSERT_TRUE(
      log.WaitFor("[JOB] start, sourceID=tickerslistpolygon update reason=ResumeInterrupted"));
  ASSERT_TRUE(log.WaitFor("[JOB] done tickerslistpolygon in "));
  Barrier();
  EXPECT_EQ(State("tickerslistpolygon").Paused, 0);
}

// A reload rebuilds an idle fetcher at the next scan, cancels and rebuilds a running one, and
// waits while the fetcher is paused.
TEST_F(ControlTest, ReloadRebuildsTheFetcherUnlessItIsPaused) {
  LogWatch log;
  Start(Config({kTickers, kBars}));
  ASSERT_TRUE(log.WaitFor("[JOB] done tickerslistpolygon in "));
  ASSERT_TRUE(log.WaitFor("[JOB] done stockbarspolygon in "));

  ASSERT_TRUE(controller_->RequestReloadFetcher("tickerslistpolygon").ok());
  ASSERT_TRUE(log.WaitFor("[JOB] start, sourceID=tickerslistpolygon update reason=ConfigChanged"));
  ASSERT_TRUE(log.WaitFor("[JOB] done tickerslistpolygon in "));
  Barrier();
  EXPECT_EQ(State("tickerslistpolygon").ForceFullRefresh, 0);

  // Running: the job is cancelled and the rebuild starts afresh.
  fake_.AddFault({.path = "/v2/aggs", .kind = fake::FaultKind::kStall, .times = 0, .delay = 60s});
  ASSERT_TRUE(controller_->RequestReloadFetcher("stockbarspolygon").ok());
  ASSERT_TRUE(log.WaitFor("[JOB] start, sourceID=stockbarspolygon update reason=ConfigChanged"));
  ASSERT_TRUE(controller_->RequestReloadFetcher("stockbarspolygon").ok());
  ASSERT_TRUE(log.WaitFor("[RELOAD] cancel stockbarspolygon"));
  ASSERT_TRUE(log.WaitFor("[JOB] fail stockbarspolygon in "));
  ASSERT_TRUE(log.WaitFor("[JOB] start, sourceID=stockbarspolygon update reason=ConfigChanged"));

  // Paused: the request waits for the resume.
  ASSERT_TRUE(controller_->TogglePauseFetcher("stockbarspolygon").ok());
  ASSERT_TRUE(log.WaitFor("[JOB] fail stockbarspolygon in "));
  fake_.ClearFaults();
  ASSERT_TRUE(controller_->RequestReloadFetcher("stockbarspolygon").ok());
  EXPECT_EQ(State("stockbarspolygon").ForceFullRefresh, 1);
  ASSERT_TRUE(controller_->RequestReloadFetcher("tickerslistpolygon").ok());
  ASSERT_TRUE(log.WaitFor("[JOB] done tickerslistpolygon in "));
  Barrier();
  EXPECT_EQ(log.Count("[JOB] done stockbarspolygon"), 1);
  ASSERT_TRUE(controller_->TogglePauseFetcher("stockbarspolygon").ok());
  ASSERT_TRUE(log.WaitFor("[JOB] start, sourceID=stockbarspolygon update reason=ConfigChanged"));
  ASSERT_TRUE(log.WaitFor("[JOB] done stockbarspolygon in "));
}

// A state row that cannot be written is reported to the caller; the flag changes in memory all
// the same.
TEST_F(ControlTest, AFailedStateWriteIsReportedAndTheFlagStays) {
  LogWatch log;
  Start(Config({kTickers}));
  ASSERT_TRUE(log.WaitFor("[JOB] done tickerslistpolygon in "));
  Barrier();
  for (const char* when : {"INSERT", "UPDATE"}) {
    ASSERT_TRUE(storage_
                    ->Exec(*base::Context::Background(),
                           std::string("CREATE TRIGGER refuse_") + when + " BEFORE " + when +
                               " ON _fetcher_state BEGIN SELECT RAISE(ABORT, 'state refused'); END")
                    .ok());
  }

  auto paused = controller_->TogglePauseFetcher("tickerslistpolygon");
  ASSERT_FALSE(paused.ok());
  EXPECT_TRUE(paused.error().Message().starts_with("persist paused: ")) << paused.error().Message();
  EXPECT_NE(paused.error().Message().find("state refused"), std::string::npos);
  // The flag is set in memory, so the next toggle is a resume.
  auto resumed = controller_->TogglePauseFetcher("tickerslistpolygon");
  ASSERT_FALSE(resumed.ok());
  EXPECT_TRUE(resumed.error().Message().starts_with("persist resume: "));
  auto reload = controller_->RequestReloadFetcher("tickerslistpolygon");
  ASSERT_FALSE(reload.ok());
  EXPECT_TRUE(reload.error().Message().starts_with("persist reload flag: "));
}

}  // namespace
}  // namespace qv::controller
