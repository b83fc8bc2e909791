/*
 * Tests StatusLine, which sums up a controller RuntimeStatus in one line, and ReportingTo, which
 * wraps a ServiceNotifier into a status sink. The helpers build fetcher states with optional
 * errors and table row counts. The sink test reads what reached a temporary notify socket and what
 * was passed on to the wrapped callback.
 */
#include "app/service_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/notify_socket.h"
#include "support/temp_dir.h"

namespace qv::app {
namespace {

using ::testing::ElementsAre;

controller::StatusInfo fetcher(std::string state, std::optional<std::string> error = {}) {
  controller::StatusInfo info;
  info.State = std::move(state);
  info.LastError = std::move(error);
  return info;
}

controller::RowInfo table(std::int64_t rows) {
  controller::RowInfo info;
  info.ApproxRows = rows;
  return info;
}

TEST(ServiceStatusTest, StatusLineSummarisesFetchersRowsAndDatabase) {
  struct Case {
    const char* name;
    controller::RuntimeStatus status;
    std::string line;
  };
  // Fetchers count by state. In "mixed", "fetching" with an error counts as both running and
  // failing, "reading jobs" and "indexing" as running, "failed" as failing, and "paused" only as
  // paused. "canceled" counts as none of these, and the paused count is shown only when it is
  // nonzero. Rows 3,000,000 + 100,000 + 12,345 give 3.1M. Sizes use powers of 1000 with one
  // decimal, so 4096 gives 4.1 kB, and 999,950 rounds to 1000.0 kB and moves up to 1.0 MB.
  const Case cases[] = {
      {"no fetchers",
       {"", 4096, 0, {}, {}},
       "0 fetchers, 0 running, 0 failing, 0 rows, database 4.1 kB"},
      {"one idle fetcher",
       {"", 999, 0, {table(950)}, {fetcher("idle")}},
       "1 fetcher, 0 running, 0 failing, 950 rows, database 999 B"},
      // A fetcher retrying inside its run is both at work and failing; a failed run is failing.
      // Tables not counted (-1) add nothing.
      {"mixed",
       {"",
        1'200'000'000,
        50'000'000,
        {table(3'000'000), table(-1), table(100'000), table(12'345), table(-1)},
        {fetcher("fetching", "HTTP 503, retrying"), fetcher("reading jobs"), fetcher("paused"),
         fetcher("failed", "HTTP 401"), fetcher("indexing ... (might take long)")}},
       "5 fetchers, 3 running, 2 failing, 1 paused, 3.1M rows, database 1.2 GB"},
      {"rounding up to the next unit",
       {"", 999'950, 0, {table(999'960)}, {fetcher("canceled")}},
       "1 fetcher, 0 running, 0 failing, 1.0M rows, database 1.0 MB"},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusLine(c.status), c.line) << c.name;
}

TEST(ServiceStatusTest, IndexBuildsAreReportedAsLongWork) {
  testing::TempDir dir;
  testing::NotifySocket socket(dir / "notify");
  setenv("NOTIFY_SOCKET", socket.Path().c_str(), 1);
  ServiceNotifier notifier(ServiceNotifier::Settings{true, std::chrono::seconds(10)});
  std::vector<std::string> forwarded;
  // Each status is reported to the notifier first and then handed to the callback, which records
  // the first fetcher's state.
  controller::RuntimeStatusSink sink = ReportingTo(notifier, [&](controller::RuntimeStatus status) {
    forwarded.push_back(status.Statuses.at(0).State);
  });

  // The indexing state marks long work, so the watchdog is stretched before the status line goes
  // out.
  sink({"", 0, 0, {table(1)}, {fetcher("indexing ... (might take long)")}});
  // The same line: sent once.
  sink({"", 0, 0, {table(1)}, {fetcher("fetching")}});
  // There is no fixture here, so the test unsets the variable itself.
  unsetenv("NOTIFY_SOCKET");

  std::vector<std::string> messages;
  while (auto message = socket.Receive(std::chrono::milliseconds(0))) messages.push_back(*message);
  EXPECT_THAT(messages,
              ElementsAre("EXTEND_TIMEOUT_USEC=3600000000\nWATCHDOG=1\nWATCHDOG_USEC=3600000000\n",
                          "STATUS=1 fetcher, 1 running, 0 failing, 1 row, database 0 B",
                          "WATCHDOG=1\nWATCHDOG_USEC=10000000\n"));
  EXPECT_THAT(forwarded, ElementsAre("indexing ... (might take long)", "fetching"));
}

}  // namespace
}  // namespace qv::app
