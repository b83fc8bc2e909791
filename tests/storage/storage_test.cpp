/*
 * Tests the SQLite storage: how Open sets up the file and every pooled connection, the exact mean
 * of write times, the path and size it reports, the per-table gates that order writes against
 * swaps, and how a cancelled context ends a running query, a wait for SQLite's write lock, a wait
 * for this process's write turn and a wait for a free pooled connection. It reaches internals
 * through detail::StorageInternals to hold connections, gates and write turns directly. Threads
 * with promises order the steps each test needs: a blocker is in place before the call that must
 * wait on it.
 */
#include "storage/storage.h"

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "storage/sqlite/sqlite_storage.h"
#include "storage/sqlite/sqlite_storage_internal.h"
#include "test_rows.h"

namespace qv::storage {
namespace {

using testrows::Bg;
using testrows::StorageTest;

TEST_F(StorageTest, FreshFileIsCreatedInWalModeAndReopens) {
  // Open created the database file in the fixture's directory.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "quorvane-database.db"));
  EXPECT_EQ(QueryTexts("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  Reopen();
  // The WAL mode is kept in the file itself, so a reopened storage still reports it.
  EXPECT_EQ(QueryTexts("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST_F(StorageTest, EveryPooledConnectionGetsTheTuning) {
  // Hold all four connections at once so that the later three are opened fresh.
  std::vector<PooledConnection> held;
  for (int i = 0; i < SqliteStorage::kMaxConnections; ++i) {
    auto conn = detail::StorageInternals::pool(*storage_).Acquire(Bg());
    ASSERT_TRUE(conn.ok());
    held.push_back(std::move(conn).value());
  }
  for (PooledConnection& conn : held) {
    EXPECT_EQ(conn->BusyTimeoutMs(), 30000);
    // synchronous 1 is NORMAL, a negative cache_size counts KiB (about 64 MB here), and temp_store
    // 2 keeps temporary data in memory.
    for (auto [pragma, expected] : {std::pair{"PRAGMA synchronous", 1},
                                    {"PRAGMA cache_size", -64000},
                                    {"PRAGMA temp_store", 2}}) {
      auto stmt = conn->Prepare(pragma);
      ASSERT_TRUE(stmt.ok());
      ASSERT_TRUE(stmt->Step().ok());
      EXPECT_EQ(stmt->ColumnInt(0), expected) << pragma;
    }
  }
}

TEST(StorageSetup, FailuresNameTheFirstStep) {
  qv::testing::TempDir dir;
  // A path in a folder that does not exist fails at the first setup step, and the message is
  // prefixed with that step's name.
  auto missing_folder = SqliteStorage::Open(Bg(), (dir / "no-such-folder" / "db.db").string());
  ASSERT_FALSE(missing_folder.ok());
  EXPECT_TRUE(missing_folder.error().Message().starts_with("failed to set WAL mode: "))
      << missing_folder.error().Message();

  const auto not_a_db = dir / "text.db";
  { std::ofstream(not_a_db) << std::string(4096, 'x'); }
  auto garbage = SqliteStorage::Open(Bg(), not_a_db.string());
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().Message(), "failed to set WAL mode: file is not a database");
}

TEST_F(StorageTest, AddWriteTimeKeepsTheExactMean) {
  EXPECT_EQ(storage_->AverageWriteTime(), 0.0);
  storage_->AddWriteTime(std::chrono::milliseconds(10));
  // The mean is kept in nanoseconds: 10 ms is 1e7, and after a write of 20 ms the mean is (10 +
  // 20) / 2 = 15 ms, or 1.5e7.
  EXPECT_DOUBLE_EQ(storage_->AverageWriteTime(), 10e6);
  storage_->AddWriteTime(std::chrono::milliseconds(20));
  EXPECT_DOUBLE_EQ(storage_->AverageWriteTime(), 15e6);
  EXPECT_EQ(storage_->WriteCount(), 2);
}

TEST_F(StorageTest, PathAndSizeDescribeTheMainFile) {
  const std::filesystem::path previous = std::filesystem::current_path();
  // With the working directory in the temp folder, the relative name resolves there, and
  // GetDatabasePath returns the absolute path.
  std::filesystem::current_path(dir_.path());
  auto relative = SqliteStorage::Open(Bg(), "relative.db");
  ASSERT_TRUE(relative.ok());
  EXPECT_EQ((*relative)->GetDatabasePath(), (dir_ / "relative.db").string());
  // Restores the working directory before anything else can depend on it.
  std::filesystem::current_path(previous);

  // Rows that sit only in the write-ahead log do not count: the size is the main file's.
  Exec("CREATE TABLE big (payload TEXT)");
  // 500 rows of 2000 hex characters, about 1 MB, that land in the write-ahead log first.
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
      "INSERT INTO big SELECT hex(randomblob(1000)) FROM n");
  const auto main_file = std::filesystem::file_size(dir_ / "quorvane-database.db");
  ASSERT_GT(std::filesystem::file_size(dir_ / "quorvane-database.db-wal"), 0u);
  auto size = storage_->GetDatabaseSize();
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, static_cast<std::int64_t>(main_file));

  // Removing the file under an open storage makes the next size query fail at its stat.
  std::filesystem::remove(dir_ / "relative.db");
  auto gone = (*relative)->GetDatabaseSize();
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Message().starts_with("failed to stat database file: "));
}

TEST_F(StorageTest, GateIsOnePerName) {
  // Asking twice for one name yields the same gate object, and a different name a different one.
  EXPECT_EQ(&detail::StorageInternals::gate(*storage_, "t"),
            &detail::StorageInternals::gate(*storage_, "t"));
  EXPECT_NE(&detail::StorageInternals::gate(*storage_, "t"),
            &detail::StorageInternals::gate(*storage_, "t_staging"));
}

TEST_F(StorageTest, GateHelpersReleaseOnFailureAndPassTheErrorThrough) {
  // The helper passes the callback's error out unchanged; if it had kept the gate held, the read
  // on the same gate below would wait instead of returning.
  auto failed = detail::StorageInternals::withTableWrite(
      *storage_, "t", [] { return base::Result<void>(base::Error("boom")); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "boom");
  auto read =
      detail::StorageInternals::withTableRead(*storage_, "t", [] { return base::Result<void>(); });
  EXPECT_TRUE(read.ok());
}

TEST_F(StorageTest, ExclusiveLiveGateDoesNotBlockStagingWrites) {
  std::vector<testrows::BarRow> rows = testrows::MakeBars("AAPL", 10);
  Write(rows, testrows::BarRow::kTable);
  Exec(
      "CREATE TABLE polygon_stock_bars_staging (ticker TEXT, timestamp_ms INTEGER, open REAL, high "
      "REAL, "
      "low REAL, close REAL, volume REAL, transactions INTEGER, PRIMARY KEY (ticker, "
      "timestamp_ms))");

  std::atomic<bool> staging_written{false};
  // The callback runs with the live table's exclusive gate held, and joins a thread that writes
  // the staging table; had the staging write needed the live gate, the join would never return.
  auto result = detail::StorageInternals::withTableWrite(
      *storage_, testrows::BarRow::kTable, [&]() -> base::Result<void> {
        // A writer thread into the staging table must finish while the live gate is held here.
        std::thread writer([&] {
          auto written = storage_->WriteDataToTable(Bg(), RowSpan<testrows::BarRow>(rows),
                                                    "polygon_stock_bars_staging", {});
          staging_written = written.ok();
        });
        writer.join();
        return {};
      });
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(staging_written);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars_staging"), 10);
}

TEST_F(StorageTest, CancelledContextInterruptsARunningQuery) {
  base::ContextPtr ctx = base::Context::WithCancel(base::Context::Background());
  auto conn = detail::StorageInternals::pool(*storage_).Acquire(*ctx);
  ASSERT_TRUE(conn.ok());
  // started() tells the test that the endless query below is running.
  std::promise<void> started;
  // A SQL function the query calls on its first row: it fulfils the promise passed as user data
  // and returns 1.
  auto on_start = [](sqlite3_context* fn, int, sqlite3_value**) {
    auto* promise = static_cast<std::promise<void>*>(sqlite3_user_data(fn));
    promise->set_value();
    sqlite3_result_int(fn, 1);
  };
  ASSERT_EQ(sqlite3_create_function((*conn)->handle(), "started", 0, SQLITE_UTF8, &started,
                                    on_start, nullptr, nullptr),
            SQLITE_OK);
  std::thread canceller([&] {
    started.get_future().wait();
    ctx->Cancel();
  });
  // The recursive query never ends on its own, so only the cancel, sent once started() has run,
  // can stop it.
  auto run = (*conn)->Exec(*ctx,
                           "WITH RECURSIVE c(x) AS (SELECT started() UNION ALL SELECT x + 1 FROM "
                           "c) SELECT MAX(x) FROM c;");
  canceller.join();
  ASSERT_FALSE(run.ok());
  EXPECT_TRUE(run.error().IsCancellation()) << run.error().Message();
  // After the interrupt the same connection still runs statements.
  EXPECT_TRUE((*conn)->Exec(Bg(), "SELECT 1;").ok()) << "the connection serves the next caller";
}

TEST_F(StorageTest, CancelledContextStopsAWaitForTheWriteLock) {
  auto blocker = detail::StorageInternals::pool(*storage_).Acquire(Bg());
  ASSERT_TRUE(blocker.ok());
  // BEGIN IMMEDIATE takes SQLite's write lock on a second connection and keeps it until the
  // ROLLBACK below.
  ASSERT_TRUE((*blocker)->Exec(Bg(), "BEGIN IMMEDIATE;").ok());

  base::ContextPtr ctx =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  testrows::BarRow bar = testrows::MakeBars("AAPL", 1)[0];
  // Busy timeout is 30 s; the write must give up with the context instead.
  auto written = storage_->WriteDataToTable(*ctx, RowSpan<testrows::BarRow>(std::span(&bar, 1)),
                                            testrows::BarRow::kTable, {});
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error().IsCancellation()) << written.error().Message();
  ASSERT_TRUE((*blocker)->Exec(Bg(), "ROLLBACK;").ok());
}

// A write in this process waits for the one before it (an index build, a vacuum) for as long as
// that takes, instead of meeting SQLite's busy timeout; its own context still ends the wait.
TEST_F(StorageTest, WritesWaitTheirTurnAndGiveUpOnlyWithTheirContext) {
  // Another writer holds the turn until released.
  std::promise<void> holding, release;
  std::thread holder([&] {
    // Takes the process's write turn and keeps it until release is set.
    base::Result<WriteTurns::Turn> turn =
        detail::StorageInternals::pool(*storage_).Writers().Take(Bg());
    EXPECT_TRUE(turn.ok());
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();

  base::ContextPtr cancelled = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] { cancelled->Cancel(); });
  // With the turn held elsewhere this Exec can only wait; the cancel, whether it comes before or
  // during the wait, must end it with a cancellation.
  EXPECT_TRUE(storage_->Exec(*cancelled, "CREATE TABLE t (x)").error().IsCancellation());
  canceller.join();

  std::atomic<bool> written = false;
  std::thread writer([&] {
    testrows::BarRow bar = testrows::MakeBars("AAPL", 1)[0];
    EXPECT_TRUE(storage_
                    ->WriteDataToTable(Bg(), RowSpan<testrows::BarRow>(std::span(&bar, 1)),
                                       testrows::BarRow::kTable, {})
                    .ok());
    written = true;
  });
  // The sleep gives a write that skipped the turn time to finish; the check can catch that but
  // cannot prove the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(written) << "wrote while another writer held the turn";
  release.set_value();
  holder.join();
  // Releasing the turn lets the waiting write through, with no busy timeout in between.
  writer.join();
  EXPECT_TRUE(written);
}

TEST_F(StorageTest, PoolWaitsForAFreeConnectionAndGivesUpWithTheContext) {
  std::vector<PooledConnection> held;
  for (int i = 0; i < SqliteStorage::kMaxConnections; ++i)
    held.push_back(std::move(detail::StorageInternals::pool(*storage_).Acquire(Bg())).value());
  base::ContextPtr ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] { ctx->Cancel(); });
  // All connections are held, so this Acquire waits until the cancel ends it.
  auto fifth = detail::StorageInternals::pool(*storage_).Acquire(*ctx);
  canceller.join();
  ASSERT_FALSE(fifth.ok());
  EXPECT_TRUE(fifth.error().IsCancellation());

  // Returning one held connection from another thread wakes the waiting Acquire below.
  std::thread releaser([&] { held.pop_back(); });
  auto after_release = detail::StorageInternals::pool(*storage_).Acquire(Bg());
  releaser.join();
  EXPECT_TRUE(after_release.ok());
  // The pool reused a returned connection instead of opening past its cap.
  EXPECT_LE(detail::StorageInternals::pool(*storage_).OpenCount(), SqliteStorage::kMaxConnections);
}

}  // namespace
}  // namespace qv::storage
