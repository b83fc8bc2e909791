/*
 * Checks how a runtime status is built from fetcher snapshots and how row counts and newest bars
 * are read. Row counts are skipped for every fetcher while any fetcher is swapping or deleting.
 * CountRows gives an unknown estimate for a missing table and the highest rowid for a real one.
 * NewestBarCache reads a series table's newest timestamp again only after a new success, or while
 * the fetcher runs once its refresh period has passed. The first test uses the fake counter; the
 * others open a SQLite database in a temporary directory.
 */
#include "controller/runtime_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "controller/controller_test_util.h"
#include "controller/decisions.h"
#include "controller/runtime_status_fakes.h"
#include "storage/sqlite/sqlite_ddl.h"
#include "storage/sqlite/sqlite_storage.h"
#include "storage/storage.h"
#include "support/temp_dir.h"

namespace qv::controller {
namespace {

using qv::testing::FakeCounter;
using qv::testing::Snapshot;

// While one table is being emptied or swapped, no fetcher's rows are counted.
TEST(RuntimeStatusTest, BusyWhileATableIsEmptiedOrSwapped) {
  // Only the second fetcher takes the phase. Indexing is not busy even though it may also take
  // long.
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
    // When busy, the counter is not asked even for fetcher "a", whose phase is empty.
    EXPECT_EQ(counter.asked.empty(), c.busy);
    for (const RowInfo& row : status.Rows) {
      // Busy rows get source "busy", -1 and no columns; otherwise they get the fake's 42 and
      // "rowid_max" and the snapshot's columns.
      EXPECT_EQ(row.Source, c.busy ? "busy" : "rowid_max");
      EXPECT_EQ(row.ApproxRows, c.busy ? -1 : 42);
      EXPECT_EQ(row.Columns.has_value(), !c.busy);
    }
    // The phase is passed through unchanged as the second status's state, in input order.
    EXPECT_EQ(status.Statuses[1].State, c.phase);
  }
}

TEST(RuntimeStatusTest, CountRowsOfARealDatabase) {
  ::qv::testing::TempDir dir;
  auto opened =
      storage::SqliteStorage::Open(*base::Context::Background(), (dir / "db.sqlite").string());
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  storage::Storage& db = **opened;
  ASSERT_TRUE(db.Exec(*base::Context::Background(),
                      "CREATE TABLE bars (t INTEGER PRIMARY KEY, v REAL);"
                      "INSERT INTO bars VALUES (1, 1.0), (5, 2.0);")
                  .ok());

  // A missing table is reported as -1 and "unknown", not as a failure.
  const storage::RowCountEstimate missing =
      CountRows(db, "nosuchtable", std::chrono::milliseconds(500));
  EXPECT_EQ(missing.count, -1);
  EXPECT_EQ(missing.source, "unknown");
  const storage::RowCountEstimate bars = CountRows(db, "bars", std::chrono::milliseconds(500));
  // Two rows but 5: t is an INTEGER PRIMARY KEY and so the rowid, and the estimate is the largest
  // one (1 and 5 give 5).
  EXPECT_EQ(bars.count, 5);
  EXPECT_EQ(bars.source, "rowid_max");
}

// The newest bar is read again only when the table may have changed: after another success, and
// while the fetcher runs once the refresh period has passed; never while a table is swapped.
TEST(RuntimeStatusTest, NewestBarIsReadAgainOnlyWhenTheTableMayHaveChanged) {
  ::qv::testing::TempDir dir;
  auto opened =
      storage::SqliteStorage::Open(*base::Context::Background(), (dir / "db.sqlite").string());
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  storage::Storage& db = **opened;
  // The cache reads newest bars only through a time-bound record, so the bars fetcher's record
  // must be one.
  const storage::FetcherPersistable* record = initFetcher(testing::Fetcher(testing::kBars))->Record;
  const auto* series = dynamic_cast<const storage::TimeBoundPersistable*>(record);
  ASSERT_NE(series, nullptr);
  const auto add_bar = [&](std::string_view ticker, std::int64_t ts) {
    ASSERT_TRUE(db.Exec(*base::Context::Background(),
                        fmt::format("INSERT INTO {} (ticker, timestamp_ms, open, high, low, close, "
                                    "volume) VALUES ('{}', {}, 1, 1, 1, 1, 1)",
                                    series->TableName(), ticker, ts))
                    .ok());
  };
  // The table comes from the series' own DDL, so its name and columns match add_bar's insert.
  ASSERT_TRUE(db.Exec(*base::Context::Background(), storage::SqliteCreateTableSql(*series)).ok());
  add_bar("AAPL", 5000);
  add_bar("MSFT", 7000);

  // A list fetcher goes first to show that a fetcher without a series is left at nullopt while the
  // bars fetcher is filled.
  const auto newest = [&](NewestBarCache& cache, std::optional<std::int64_t> last_success,
                          bool running, std::string phase = "") {
    FetcherSnapshot bars = qv::testing::Snapshot("bars", std::move(phase));
    bars.series = series;
    bars.last_success_ms = last_success;
    bars.running = running;
    std::vector<FetcherSnapshot> fetchers{qv::testing::Snapshot("list"), bars};
    cache.Fill(fetchers, db, std::chrono::milliseconds(500));
    EXPECT_EQ(fetchers[0].newest_bar_ms, std::nullopt) << "a list has no bars";
    return fetchers[1].newest_bar_ms;
  };

  // A one-hour period means running alone never triggers a reread within this block.
  NewestBarCache idle_cache(std::chrono::hours(1));
  EXPECT_EQ(newest(idle_cache, 100, false), 7000);
  add_bar("AAPL", 9000);
  // The 9000 bar is not seen because the last success is still 100 and the fetcher is idle.
  EXPECT_EQ(newest(idle_cache, 100, false), 7000) << "same success, not running: kept";
  EXPECT_EQ(newest(idle_cache, 100, true), 7000) << "running, within the refresh period";
  // While swapping, the cache gives no value at all rather than the kept 7000.
  EXPECT_EQ(newest(idle_cache, std::nullopt, false, "swapping"), std::nullopt) << "busy";
  // A new success time of 200 forces a read, which now finds AAPL's 9000.
  EXPECT_EQ(newest(idle_cache, 200, false), 9000) << "another success";

  // A zero period means every fill while the fetcher is running reads the table again.
  NewestBarCache running_cache(std::chrono::nanoseconds(0));
  EXPECT_EQ(newest(running_cache, 200, true), 9000);
  add_bar("IBM", 9500);
  EXPECT_EQ(newest(running_cache, 200, true), 9500) << "running, the period has passed";
}

}  // namespace
}  // namespace qv::controller
