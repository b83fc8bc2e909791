#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "controller/controller.h"
#include "controller/controller_fixture.h"

namespace qv::controller {
namespace {

using namespace std::chrono_literals;
using testing::ControllerTest;
using testing::kBars;
using testing::kIndices;
using testing::kTickers;
using testing::LogWatch;

class ControlTest : public ControllerTest {
 protected:
  // Every reference-list request hangs, so a list's job runs until it is cancelled.
  void StallLists() {
    fake_.AddFault({.path = "/v3/reference/tickers",
                    .kind = fake::FaultKind::kStall,
                    .times = 0,
                    .delay = 60s});
  }

  // Reads the broadcast queue until a runtime status satisfies `match`; returns its payload.
  nlohmann::json WaitForStatus(const std::function<bool(const nlohmann::json&)>& match) {
    base::ContextPtr deadline = base::Context::WithTimeout(base::Context::Background(), 30s);
    for (;;) {
      base::Result<std::string> message = broadcast_.Receive(*deadline);
      if (!message.ok()) {
        ADD_FAILURE() << "no matching runtime status";
        return nullptr;
      }
      nlohmann::json parsed = nlohmann::json::parse(*message);
      if (parsed["type"] == "runtimeStatus:full" && match(parsed["payload"]))
        return parsed["payload"];
    }
  }

  // The entry of `source_id` in one of the status arrays.
  static nlohmann::json Entry(const nlohmann::json& payload, const char* array,
                              const std::string& source_id) {
    for (const nlohmann::json& entry : payload[array])
      if (entry["fetcherSourceID"] == source_id) return entry;
    return nullptr;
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

  // A request that arrives as a reload run finishes (its swap done, its outcome on the way) is
  // answered by a run of its own, not cleared with the one before it.
  log.Mark();
  ASSERT_TRUE(controller_->RequestReloadFetcher("tickerslistpolygon").ok());
  ASSERT_TRUE(log.WaitFor("[Snapshot] Shadow swap done table=polygon_tickers"));
  ASSERT_TRUE(controller_->RequestReloadFetcher("tickerslistpolygon").ok());
  ASSERT_TRUE(
      log.WaitForCount("[JOB] start, sourceID=tickerslistpolygon update reason=ConfigChanged", 2));
  ASSERT_TRUE(log.WaitForCount("[Snapshot] Shadow swap done table=polygon_tickers", 2));
  ASSERT_TRUE(log.WaitForCount("[JOB] done tickerslistpolygon in ", 2));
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
  EXPECT_EQ(log.Count("[JOB] done stockbarspolygon"), 0);  // none since the mark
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

// A time-bound run shows how many of its series are done; a pause wins over the phase its
// cancelled job leaves behind; the rows show each table's count and columns.
TEST_F(ControlTest, StatusShowsProgressAndPause) {
  options_.runtime_status_period = 20ms;
  // One of the two series hangs, so the run stays at one done of two.
  fake_.AddFault({.path = "/v2/aggs", .kind = fake::FaultKind::kStall, .times = 1, .delay = 60s});
  Start(Config({kTickers, kBars}));
  nlohmann::json payload = WaitForStatus([](const nlohmann::json& p) {
    return Entry(p, "statuses", "stockbarspolygon")["progress"] ==
           nlohmann::json{{"done", 1}, {"total", 2}};
  });
  EXPECT_EQ(Entry(payload, "statuses", "stockbarspolygon")["state"], "fetching");
  const nlohmann::json tickers_row = Entry(payload, "rows", "tickerslistpolygon");
  EXPECT_EQ(tickers_row["source"], "rowid_max");
  EXPECT_EQ(tickers_row["approxRows"], 2);
  EXPECT_TRUE(tickers_row["columns"].is_array() && !tickers_row["columns"].empty());
  EXPECT_EQ(payload["databaseLocation"], (dir_ / "quorvane-database.db").string());
  EXPECT_GT(payload["totalDatabaseSize"].get<std::int64_t>(), 0);
  // Rows just written sit in the write-ahead log until a checkpoint: it is counted on its own.
  EXPECT_GE(payload["walFileSize"].get<std::int64_t>(), 0);

  ASSERT_TRUE(controller_->TogglePauseFetcher("stockbarspolygon").ok());
  WaitForStatus([](const nlohmann::json& p) {
    return Entry(p, "statuses", "stockbarspolygon")["state"] == "paused";
  });
  // The cancelled job leaves "canceled" behind; the pause still wins.
  payload = WaitForStatus([](const nlohmann::json& p) {
    return Entry(p, "statuses", "stockbarspolygon")["progress"].is_null();
  });
  EXPECT_EQ(Entry(payload, "statuses", "stockbarspolygon")["state"], "paused");
}

// A failed run shows "failed", its error with the key masked and when it may start again; a
// reload lifts the wait and its success clears both.
TEST_F(ControlTest, StatusShowsTheLastFailureUntilASuccess) {
  options_.runtime_status_period = 20ms;
  options_.retry_base = std::chrono::hours(1);
  fake_.AddFault({.path = "/v3/reference/tickers",
                  .kind = fake::FaultKind::kStatus,
                  .status = 403,
                  .times = 0});
  const auto before = std::chrono::system_clock::now();
  Start(Config({kTickers}));
  nlohmann::json status =
      Entry(WaitForStatus([](const nlohmann::json& p) {
              return Entry(p, "statuses", "tickerslistpolygon")["state"] == "failed";
            }),
            "statuses", "tickerslistpolygon");
  const std::string error = status["lastError"].get<std::string>();
  EXPECT_NE(error.find("Polygon refused the API key (HTTP 403): You are not entitled"),
            std::string::npos)
      << error;
  EXPECT_EQ(error.find("test-polygon-key"), std::string::npos) << error;
  const auto in_an_hour = std::chrono::duration_cast<std::chrono::milliseconds>(
                              (before + std::chrono::minutes(59)).time_since_epoch())
                              .count();
  EXPECT_GT(status["retryAt"].get<std::int64_t>(), in_an_hour);

  // Paused, it waits for nothing; resumed, it waits out its back-off again.
  ASSERT_TRUE(controller_->TogglePauseFetcher("tickerslistpolygon").ok());
  status = Entry(WaitForStatus([](const nlohmann::json& p) {
                   return Entry(p, "statuses", "tickerslistpolygon")["state"] == "paused";
                 }),
                 "statuses", "tickerslistpolygon");
  EXPECT_TRUE(status["retryAt"].is_null());
  ASSERT_TRUE(controller_->TogglePauseFetcher("tickerslistpolygon").ok());
  status = Entry(WaitForStatus([](const nlohmann::json& p) {
                   return Entry(p, "statuses", "tickerslistpolygon")["state"] != "paused";
                 }),
                 "statuses", "tickerslistpolygon");
  EXPECT_GT(status["retryAt"].get<std::int64_t>(), in_an_hour);

  fake_.ClearFaults();
  ASSERT_TRUE(controller_->RequestReloadFetcher("tickerslistpolygon").ok());
  status = Entry(WaitForStatus([](const nlohmann::json& p) {
                   return Entry(p, "statuses", "tickerslistpolygon")["lastError"].is_null();
                 }),
                 "statuses", "tickerslistpolygon");
  EXPECT_EQ(status["state"], "idle");
  EXPECT_TRUE(status["retryAt"].is_null());
}

// While rate limits hold a run back its status says so, not only once the run has failed; the
// answer that ends them clears it.
TEST_F(ControlTest, StatusShowsWhyARunningJobRetries) {
  options_.runtime_status_period = 20ms;
  fake_.AddFault({.path = "/v3/reference/tickers",
                  .kind = fake::FaultKind::kStatus,
                  .status = 429,
                  .times = 0,
                  .retry_after_seconds = 1});
  Start(Config({kTickers}));
  nlohmann::json status =
      Entry(WaitForStatus([](const nlohmann::json& p) {
              return Entry(p, "statuses", "tickerslistpolygon")["lastError"].is_string();
            }),
            "statuses", "tickerslistpolygon");
  const std::string error = status["lastError"].get<std::string>();
  EXPECT_NE(error.find("retrying after attempt"), std::string::npos) << error;
  EXPECT_NE(error.find("Polygon rate limit (HTTP 429)"), std::string::npos) << error;

  fake_.ClearFaults();
  WaitForStatus([](const nlohmann::json& p) {
    return Entry(p, "statuses", "tickerslistpolygon")["lastError"].is_null();
  });
}

}  // namespace
}  // namespace qv::controller
