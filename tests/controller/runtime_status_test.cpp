#include "controller/runtime_status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "live/message.h"
#include "storage/storage.h"
#include "support/temp_dir.h"

namespace qv::controller {
namespace {

// Counts the tables it is asked about and answers the same estimate for each.
struct FakeCounter {
  std::vector<std::string> asked;
  RowCounter Counter() {
    return [this](const std::string& table) {
      asked.push_back(table);
      return storage::RowCountEstimate{42, "rowid_max"};
    };
  }
};

FetcherSnapshot Fetcher(std::string id, std::string phase = "", std::string table = "t") {
  FetcherSnapshot f;
  f.source_id = std::move(id);
  f.phase = std::move(phase);
  f.table = std::move(table);
  f.columns = {"a", "b"};
  return f;
}

std::string Compact(const RuntimeStatus& status) {
  return live::MarshalJSON(ToJSON(status)).value();
}

// The whole document: member order, byte order of the source IDs (upper case before lower,
// multi-byte UTF-8 last), the state rule (paused wins over a phase; no phase is idle), nulls for
// the absent extras and a table not created yet.
TEST(RuntimeStatusTest, DocumentLayout) {
  FetcherSnapshot paused = Fetcher("b", "canceled");
  paused.paused = true;
  FetcherSnapshot failing = Fetcher("\xc3\xa9t\xc3\xa9", "failed", /*table=*/"");
  failing.retry_at = 1700000000123;
  failing.last_error = "status 403: apiKey=REDACTED";
  FetcherSnapshot working = Fetcher("Z", "fetching");
  working.progress = SeriesProgress{3, 7};

  FakeCounter counter;
  RuntimeStatus status = BuildRuntimeStatus({failing, paused, working}, counter.Counter());
  status.DatabaseLocation = "/data/quorvane-database.db";
  status.TotalDatabaseSize = 4096;

  EXPECT_EQ(Compact(status),
            R"({"databaseLocation":"/data/quorvane-database.db","totalDatabaseSize":4096,"rows":[)"
            R"({"fetcherSourceID":"Z","approxRows":42,"columns":["a","b"],"source":"rowid_max"},)"
            R"({"fetcherSourceID":"b","approxRows":42,"columns":["a","b"],"source":"rowid_max"},)"
            R"({"fetcherSourceID":"été","approxRows":-1,"columns":["a","b"],"source":"unknown"}],)"
            R"("statuses":[)"
            R"({"fetcherSourceID":"Z","state":"fetching","retryAt":null,"lastError":null,)"
            R"("progress":{"done":3,"total":7}},)"
            R"({"fetcherSourceID":"b","state":"paused","retryAt":null,"lastError":null,)"
            R"("progress":null},)"
            R"({"fetcherSourceID":"été","state":"failed","retryAt":1700000000123,)"
            R"("lastError":"status 403: apiKey=REDACTED","progress":null}]})");
  EXPECT_EQ(counter.asked, (std::vector<std::string>{"t", "t"}));

  FetcherSnapshot idle = Fetcher("x");
  EXPECT_EQ(BuildRuntimeStatus({idle}, counter.Counter()).Statuses[0].State, "idle");
}

TEST(RuntimeStatusTest, NoFetchersGiveEmptyArrays) {
  FakeCounter counter;
  EXPECT_EQ(Compact(BuildRuntimeStatus({}, counter.Counter())),
            R"({"databaseLocation":"","totalDatabaseSize":0,"rows":[],"statuses":[]})");
}

// While one table is being emptied or swapped, no fetcher's rows are counted.
TEST(RuntimeStatusTest, BusyWhileATableIsEmptiedOrSwapped) {
  const struct {
    std::string phase;
    bool busy;
  } cases[] = {
      {"swapping", true},  {"deleting... (might take long)", true},
      {"fetching", false}, {"indexing ... (might take long)", false},
      {"paused", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    FakeCounter counter;
    RuntimeStatus status =
        BuildRuntimeStatus({Fetcher("a"), Fetcher("b", c.phase)}, counter.Counter());
    EXPECT_EQ(counter.asked.empty(), c.busy);
    for (const RowInfo& row : status.Rows) {
      EXPECT_EQ(row.Source, c.busy ? "busy" : "rowid_max");
      EXPECT_EQ(row.ApproxRows, c.busy ? -1 : 42);
      EXPECT_EQ(row.Columns.has_value(), !c.busy);
    }
    EXPECT_EQ(status.Statuses[1].State, c.phase);
  }
}

TEST(RuntimeStatusTest, CountRowsOfARealDatabase) {
  ::qv::testing::TempDir dir;
  auto opened =
      storage::Storage::SetupDatabase(*base::Context::Background(), (dir / "db.sqlite").string());
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  storage::Storage& db = **opened;
  ASSERT_TRUE(db.Exec(*base::Context::Background(),
                      "CREATE TABLE bars (t INTEGER PRIMARY KEY, v REAL);"
                      "INSERT INTO bars VALUES (1, 1.0), (5, 2.0);")
                  .ok());

  const storage::RowCountEstimate missing =
      CountRows(db, "nosuchtable", std::chrono::milliseconds(500));
  EXPECT_EQ(missing.count, -1);
  EXPECT_EQ(missing.source, "unknown");
  const storage::RowCountEstimate bars = CountRows(db, "bars", std::chrono::milliseconds(500));
  EXPECT_EQ(bars.count, 5);
  EXPECT_EQ(bars.source, "rowid_max");
}

}  // namespace
}  // namespace qv::controller
