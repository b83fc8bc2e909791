#include "controller/runtime_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "controller/runtime_status_fakes.h"
#include "storage/storage.h"
#include "support/temp_dir.h"

namespace qv::controller {
namespace {

using qv::testing::FakeCounter;
using qv::testing::Snapshot;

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
        BuildRuntimeStatus({Snapshot("a"), Snapshot("b", c.phase)}, counter.Counter());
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
