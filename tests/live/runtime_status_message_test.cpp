/*
 * Checks the JSON a runtime status becomes for the GUI and the sink that delivers it. Statuses are
 * built with BuildRuntimeStatus from fetcher snapshots and a fake row counter, then passed through
 * ToJSON and MarshalJSON and compared byte for byte with the expected text. The broadcaster test
 * drives RuntimeStatusBroadcaster into a one-slot channel and reads back what was queued.
 */
#include "live/runtime_status_message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "controller/runtime_status_fakes.h"
#include "live/message.h"

namespace qv::live {
namespace {

using controller::BuildRuntimeStatus;
using controller::FetcherSnapshot;
using controller::RowCounter;
using controller::RuntimeStatus;
using controller::SeriesProgress;
using qv::testing::FakeCounter;
using qv::testing::Snapshot;

std::string Compact(const RuntimeStatus& status) {
  return MarshalJSON(ToJSON(status)).value();
}

// The whole document: member order, byte order of the source IDs (upper case before lower,
// multi-byte UTF-8 last), the state rule (paused wins over a phase; no phase is idle), nulls for
// the absent extras and a table not created yet.
TEST(RuntimeStatusMessageTest, DocumentLayout) {
  FetcherSnapshot paused = Snapshot("b", "canceled");
  paused.paused = true;
  // The ID is "été" in UTF-8; its lead byte 0xC3 sorts after 'Z' (0x5A) and 'b' (0x62), which
  // gives the order Z, b, été. The empty table is the one not created yet.
  FetcherSnapshot failing = Snapshot("\xc3\xa9t\xc3\xa9", "failed", /*table=*/"");
  failing.retry_at = 1700000000123;
  failing.last_error = "status 403: apiKey=REDACTED";
  FetcherSnapshot working = Snapshot("Z", "fetching");
  working.progress = SeriesProgress{3, 7};
  working.last_success_ms = 1700000000000;
  working.fresh_until_ms = 1700000060000;
  working.newest_bar_ms = 1699999940000;

  FakeCounter counter;
  // The snapshots go in as failing, paused, working, unlike the output order, so the expected text
  // shows the builder sorting them. The database fields are set afterwards because the builder
  // leaves them empty and zero, as the next test shows.
  RuntimeStatus status = BuildRuntimeStatus({failing, paused, working}, counter.Counter());
  status.DatabaseEngine = "sqlite";
  status.DatabaseLocation = "/data/quorvane-database.db";
  status.TotalDatabaseSize = 4096;
  status.WalFileSize = 8192;

  EXPECT_EQ(Compact(status),
            R"({"databaseEngine":"sqlite","databaseLocation":"/data/quorvane-database.db",)"
            R"("totalDatabaseSize":4096,)"
            R"("walFileSize":8192,"rows":[)"
            R"({"fetcherSourceID":"Z","approxRows":42,"columns":["a","b"],"source":"rowid_max"},)"
            R"({"fetcherSourceID":"b","approxRows":42,"columns":["a","b"],"source":"rowid_max"},)"
            R"({"fetcherSourceID":"été","approxRows":-1,"columns":["a","b"],"source":"unknown"}],)"
            R"("statuses":[)"
            R"({"fetcherSourceID":"Z","state":"fetching","retryAt":null,"lastError":null,)"
            R"("progress":{"done":3,"total":7},"lastSuccessAt":1700000000000,)"
            R"("freshUntil":1700000060000,"newestBarAt":1699999940000},)"
            R"({"fetcherSourceID":"b","state":"paused","retryAt":null,"lastError":null,)"
            R"("progress":null,"lastSuccessAt":null,"freshUntil":null,"newestBarAt":null},)"
            R"({"fetcherSourceID":"été","state":"failed","retryAt":1700000000123,)"
            R"("lastError":"status 403: apiKey=REDACTED","progress":null,"lastSuccessAt":null,)"
            R"("freshUntil":null,"newestBarAt":null}]})");
  // Only the two fetchers with a named table reach the counter, so it is asked for "t" twice. The
  // failing one gets -1 and "unknown" without a call.
  EXPECT_EQ(counter.asked, (std::vector<std::string>{"t", "t"}));

  FetcherSnapshot idle = Snapshot("x");
  EXPECT_EQ(BuildRuntimeStatus({idle}, counter.Counter()).Statuses[0].State, "idle");
}

TEST(RuntimeStatusMessageTest, NoFetchersGiveEmptyArrays) {
  FakeCounter counter;
  EXPECT_EQ(Compact(BuildRuntimeStatus({}, counter.Counter())),
            R"({"databaseEngine":"","databaseLocation":"","totalDatabaseSize":0,"walFileSize":0,)"
            R"("rows":[],"statuses":[]})");
}

// The controller's sink frames each status as the GUI receives it and never waits: a status that
// finds the hub's queue full is dropped.
TEST(RuntimeStatusMessageTest, BroadcasterFramesTheStatusAndDropsItWhenTheQueueIsFull) {
  // Capacity 1: the first publish fills the queue, so the second finds it full.
  base::Channel<std::string> broadcast(1);
  const controller::RuntimeStatusSink publish = RuntimeStatusBroadcaster(broadcast);
  RuntimeStatus first;
  first.DatabaseLocation = "first.db";
  publish(first);
  RuntimeStatus second = first;
  second.DatabaseLocation = "second.db";
  publish(second);
  // Closing lets Receive return nothing once the queue is drained, instead of waiting.
  broadcast.Close();

  EXPECT_EQ(
      broadcast.Receive(),
      R"({"type":"runtimeStatus:full","payload":{"databaseEngine":"","databaseLocation":"first.db",)"
      R"("totalDatabaseSize":0,"walFileSize":0,"rows":[],"statuses":[]}})");
  // Nothing follows the first status, so the second one was dropped and not queued.
  EXPECT_EQ(broadcast.Receive(), std::nullopt);
}

}  // namespace
}  // namespace qv::live
