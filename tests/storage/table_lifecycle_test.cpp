/*
 * Tests how a table's live, staging and old copies move through SwapTables, ResetTable and
 * PurgeFetcherArtifacts. It covers a stray old table not blocking a swap or reset, the steps a
 * reset logs, an old table a reset failed to drop being dropped when the database next opens while
 * look-alikes stay, the name being forgotten after any drop of it, the joined errors of a purge,
 * row count estimates, and a swap's order against writes through the table's gate. The fixture can
 * deny an action through an SQLite authorizer on every pooled connection, start over from a fresh
 * file, and build a staging copy of the bar table.
 */
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "storage/sqlite/sqlite_ddl.h"
#include "storage/sqlite/sqlite_storage_internal.h"
#include "storage/storage.h"
#include "support/log_capture.h"
#include "test_rows.h"

namespace qv::storage {
namespace {

using testrows::BarRow;
using testrows::Bg;
using testrows::MakeBars;
using testrows::StorageTest;

// The index lists the bar tests create, and the names they get on the live table, checked after a
// reopen.
const IndexList kBarIndexes{{"ticker"}, {"ticker", "timestamp_ms"}};
const std::vector<std::string> kBarIndexNames{"idx_polygon_stock_bars_ticker",
                                              "idx_polygon_stock_bars_ticker_timestamp_ms"};

class TableLifecycleTest : public StorageTest {
 protected:
  // Makes every pooled connection refuse the authorizer action `action` (SQLITE_DROP_TABLE,
  // SQLITE_DELETE) on `table` while `denied_.table` names it. A denied drop of a reset's old table
  // makes its deferred drop fail, as when it times out or the process ends first.
  void Deny(int action, const std::string& table) {
    // The authorizers read denied_ through a pointer, so clearing denied_.table later lifts the
    // denial without removing them.
    denied_ = {action, table};
    // Holding kMaxConnections at once reaches every connection the pool can hand out; they go back
    // to the pool when the function returns.
    std::vector<PooledConnection> all;
    for (int i = 0; i < SqliteStorage::kMaxConnections; ++i)
      all.push_back(std::move(detail::StorageInternals::pool(*storage_).Acquire(Bg())).value());
    for (PooledConnection& conn : all) {
      sqlite3_set_authorizer(
          conn->handle(),
          [](void* deny, int action, const char* name, const char*, const char*, const char*) {
            const Denial& denial = *static_cast<Denial*>(deny);
            // A null name never matches, so actions on no named object pass.
            const bool denied = action == denial.action && name != nullptr && denial.table == name;
            return denied ? SQLITE_DENY : SQLITE_OK;
          },
          &denied_);
    }
  }
  void DenyDropOf(const std::string& table) { Deny(SQLITE_DROP_TABLE, table); }

  void FreshDatabase() {
    // The storage is closed before its files are removed, and the -wal and -shm files go too, so
    // that nothing of the old database remains.
    storage_.reset();
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(dir_ / (std::string("quorvane-database.db") + suffix));
    Reopen();
  }

  struct Denial {
    int action = 0;
    std::string table;
  };
  Denial denied_;

  void CreateStaging(int rows) {
    // Takes the live table's CREATE statement and renames its first occurrence of the table name,
    // so the staging table gets the same columns and key.
    std::string sql = SqliteCreateTableSql(BarRow{}.Schema(), BarRow::kTable);
    sql.replace(sql.find(BarRow::kTable), std::string(BarRow::kTable).size(),
                "polygon_stock_bars_staging");
    Exec(sql);
    Write(MakeBars("NEW", rows), "polygon_stock_bars_staging");
  }
};

TEST_F(TableLifecycleTest, LeftoverOldTableDoesNotBlockSwapOrReset) {
  Write(MakeBars("OLD", 5), BarRow::kTable, kBarIndexes);
  // A stray old table made before the swap; the swap must still succeed and leave the staging
  // table's 2 rows live.
  Exec("CREATE TABLE polygon_stock_bars_old (x INTEGER)");
  CreateStaging(2);
  ASSERT_TRUE(
      storage_->SwapTables(Bg(), BarRow::kTable, "polygon_stock_bars_staging", kBarIndexes).ok());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars"), 2);

  // Made again before the reset, which must still end with an empty live table and no old table.
  Exec("CREATE TABLE polygon_stock_bars_old (x INTEGER)");
  ASSERT_TRUE(storage_->ResetTable(Bg(), BarRow{}, kBarIndexes).ok());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars"), 0);
  EXPECT_FALSE(Exists("polygon_stock_bars_old"));
}

// What a reset leaves on both engines is in engine_tables_test.cpp; here, the steps it logs
// through its old table.
TEST_F(TableLifecycleTest, ResetLogsItsStepsAndKeepsTheTableReady) {
  Write(MakeBars("OLD", 5), BarRow::kTable, kBarIndexes);
  qv::testing::LogCapture capture;
  ASSERT_TRUE(storage_->ResetTable(Bg(), BarRow{}, kBarIndexes).ok());
  // The reset leaves the new table marked as verified.
  EXPECT_TRUE(detail::StorageInternals::IsTableVerified(*storage_, BarRow::kTable));

  std::vector<std::string> reset_lines;
  for (const std::string& line : capture.Lines()) {
    // Keeps each line from its tag on, so the log prefix does not affect the comparison.
    if (auto at = line.find("[RESET] "); at != std::string::npos)
      reset_lines.push_back(line.substr(at));
  }
  EXPECT_EQ(reset_lines,
            (std::vector<std::string>{"[RESET] polygon_stock_bars start",
                                      "[RESET] polygon_stock_bars committed new table & indexes",
                                      "[RESET] polygon_stock_bars dropped old table",
                                      "[RESET] polygon_stock_bars finished"}));
}

TEST_F(TableLifecycleTest, OldTableLeftByAResetIsDroppedWhenTheDatabaseIsOpened) {
  Write(MakeBars("OLD", 5), BarRow::kTable, kBarIndexes);
  // With the drop denied, the reset's deferred drop fails and the old table survives it.
  DenyDropOf("polygon_stock_bars_old");
  qv::testing::LogCapture capture;
  ASSERT_TRUE(storage_->ResetTable(Bg(), BarRow{}, kBarIndexes).ok());
  ASSERT_TRUE(capture.Contains("[RESET] polygon_stock_bars deferred drop_old timed out/failed"));
  ASSERT_TRUE(Exists("polygon_stock_bars_old"));
  Write(MakeBars("NEW", 2), BarRow::kTable, kBarIndexes);
  // Tables that merely look like leftovers are the user's, or a snapshot's to clear.
  Exec("CREATE TABLE prices (a INTEGER); CREATE TABLE prices_old (a INTEGER)");
  CreateStaging(1);

  // Opening drops only the old table that the reset left; the live rows, its indexes, the
  // look-alike and the staging table all stay.
  Reopen();
  EXPECT_FALSE(Exists("polygon_stock_bars_old"));
  EXPECT_TRUE(
      capture.Contains("[RESET] dropped polygon_stock_bars_old, left behind by an earlier reset"));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars"), 2);
  EXPECT_EQ(IndexesOn(BarRow::kTable), kBarIndexNames);
  EXPECT_TRUE(Exists("prices_old"));
  EXPECT_TRUE(Exists("polygon_stock_bars_staging"));
}

// Once the system has dropped its old table, by whichever path, the name is the user's again: a
// table created under it later survives the next start.
TEST_F(TableLifecycleTest, EveryDropOfTheOldTableForgetsIt) {
  struct Case {
    std::string name;
    bool deferred_drop_fails;
    std::function<void()> drop_leftover;
  };
  // Each case removes the old table another way; only the first lets the reset's deferred drop
  // succeed.
  const Case cases[] = {
      {"deferred drop", false, [] {}},
      {"next reset", true,
       [&] { ASSERT_TRUE(storage_->ResetTable(Bg(), BarRow{}, kBarIndexes).ok()); }},
      {"swap", true,
       [&] {
         CreateStaging(1);
         ASSERT_TRUE(
             storage_->SwapTables(Bg(), BarRow::kTable, "polygon_stock_bars_staging", kBarIndexes)
                 .ok());
       }},
      {"purge", true,
       [&] {
         ASSERT_TRUE(
             storage_->PurgeFetcherArtifacts(Bg(), BarRow::kTable, "stockbarspolygon").ok());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshDatabase();
    ASSERT_TRUE(storage_->ReadAllFetcherStates(Bg()).ok());
    Write(MakeBars("OLD", 5), BarRow::kTable, kBarIndexes);
    if (c.deferred_drop_fails) DenyDropOf("polygon_stock_bars_old");
    ASSERT_TRUE(storage_->ResetTable(Bg(), BarRow{}, kBarIndexes).ok());
    ASSERT_EQ(Exists("polygon_stock_bars_old"), c.deferred_drop_fails);
    // Lifts the denial so drop_leftover can drop the old table.
    denied_.table.clear();
    c.drop_leftover();
    ASSERT_FALSE(Exists("polygon_stock_bars_old"));

    // A table the user creates under the old name must survive the reopen, which shows the drop
    // cleared the name.
    Exec("CREATE TABLE polygon_stock_bars_old (mine INTEGER)");
    Reopen();
    EXPECT_TRUE(Exists("polygon_stock_bars_old"));
  }
}

TEST_F(TableLifecycleTest, ResetOfAMissingTableDropsNothing) {
  qv::testing::LogCapture capture;
  // There is no table yet, so the reset has nothing to move aside or drop but still finishes.
  ASSERT_TRUE(storage_->ResetTable(Bg(), BarRow{}, {{"ticker"}}).ok());
  EXPECT_FALSE(capture.Contains("dropped old table"));
  EXPECT_TRUE(capture.Contains("[RESET] polygon_stock_bars finished"));
}

TEST_F(TableLifecycleTest, PurgeJoinsItsFailures) {
  // Without the state table the delete fails; the drop of a view name fails too.
  Exec("CREATE VIEW v AS SELECT 1");
  // v is a view, so dropping it as a table fails, and with no state table the delete fails; both
  // errors come back joined by a newline, drop first.
  auto purged = storage_->PurgeFetcherArtifacts(Bg(), "v", "id");
  ASSERT_FALSE(purged.ok());
  EXPECT_EQ(
      purged.error().Message(),
      "drop v: use DROP VIEW to delete view v\ndelete state id: no such table: _fetcher_state");
}

TEST_F(TableLifecycleTest, RowCountEstimates) {
  Exec("CREATE TABLE empty_table (a INTEGER)");
  Exec("CREATE TABLE keyed (k TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID");
  Exec("INSERT INTO keyed VALUES ('a', 1), ('b', 2), ('c', 3)");
  Exec("ANALYZE keyed");
  Write(MakeBars("A", 7), BarRow::kTable);

  struct Case {
    std::string table;
    std::int64_t count;
    std::string source;
  };
  // An empty rowid table gives 0 from its max rowid, the bar table 7 the same way, the WITHOUT
  // ROWID table 3 from its ANALYZE statistics, and a missing table -1 with source unknown.
  for (const Case& c : {Case{"empty_table", 0, "rowid_max"}, Case{BarRow::kTable, 7, "rowid_max"},
                        Case{"keyed", 3, "stat1"}, Case{"absent", -1, "unknown"}}) {
    RowCountEstimate estimate = storage_->ApproximateRowCountStateless(Bg(), c.table);
    EXPECT_EQ(estimate.count, c.count) << c.table;
    EXPECT_EQ(estimate.source, c.source) << c.table;
  }
}

// A swap waits for the writes that hold the table's shared gate and keeps new ones out until it
// is done.
TEST_F(TableLifecycleTest, SwapWaitsForWritesInProgressAndBlocksNewOnes) {
  Write(MakeBars("OLD", 1), BarRow::kTable);
  CreateStaging(1);

  std::atomic<int> step{0};
  std::thread swapper;
  {
    // Holds the gate's shared side as a write in progress would.
    base::ReaderLock write_in_progress(detail::StorageInternals::gate(*storage_, BarRow::kTable));
    swapper = std::thread([&] {
      ASSERT_TRUE(
          storage_->SwapTables(Bg(), BarRow::kTable, "polygon_stock_bars_staging", {}).ok());
      step = 1;
    });
    // The swap can't have passed the gate while the write holds it.
    EXPECT_EQ(step.load(), 0);
  }
  swapper.join();
  EXPECT_EQ(step.load(), 1);

  // While a swap holds the exclusive side, a new write waits for it.
  std::thread writer;
  {
    // Holds the gate's exclusive side as a swap in progress would.
    base::WriterLock swap_in_progress(detail::StorageInternals::gate(*storage_, BarRow::kTable));
    writer = std::thread([&] {
      Write(MakeBars("LATE", 1), BarRow::kTable);
      step = 2;
    });
    EXPECT_EQ(step.load(), 1);
  }
  writer.join();
  EXPECT_EQ(step.load(), 2);
  // The swap replaced the OLD row with the staging table's single row, and the late write added
  // one: 2 rows.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars"), 2);
}

}  // namespace
}  // namespace qv::storage
