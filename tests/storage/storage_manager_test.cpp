/*
 * Tests StorageManager, which drains a bounded queue of WriteRequests into storage on one writer.
 * Producers Enqueue requests that each carry a WaitGroup to release, and a failed write is
 * reported as a StorageError on the channel given to the manager. The tests check that Stop writes
 * everything still queued, that a failed request is reported and still releases its group, that
 * Enqueue gives up with its context, that a manager that never started releases its requests with
 * an error report, and that many producers can feed one writer. Captured log lines check what the
 * manager says along the way.
 */
#include "storage/storage_manager.h"

#include <future>

#include "storage/sqlite/sqlite_storage_internal.h"
#include "support/log_capture.h"
#include "test_rows.h"

namespace qv::storage {
namespace {

using testrows::BarRow;
using testrows::Bg;
using testrows::MakeBars;
using testrows::StorageTest;

// Builds a request that writes the bars to the table with the column group (ticker, timestamp_ms),
// releases wg when handled, and carries the fetcher id that error reports quote.
WriteRequest BarRequest(std::vector<BarRow> bars, base::WaitGroup* wg,
                        const std::string& table = BarRow::kTable) {
  return WriteRequest{
      MakeRowList(std::move(bars)), table, {{"ticker", "timestamp_ms"}}, wg, "stockbarspolygon"};
}

TEST_F(StorageTest, StopWritesEveryQueuedRequestFirst) {
  base::Channel<StorageError> errors(100);
  qv::testing::LogCapture capture;
  // A capacity of 10 lets all ten requests sit in the queue before Start, so none can be written
  // early.
  StorageManager manager(*storage_, 10, errors);
  base::WaitGroup wg;
  // Fill the queue before the writer runs, so that Stop finds all ten waiting.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(
        manager.Enqueue(BarRequest(MakeBars("T" + std::to_string(i), 300), &wg), Bg()).ok());
  }
  EXPECT_EQ(manager.QueueLen(), 10u);
  manager.Start();
  manager.Stop();
  wg.Wait();

  // Ten requests of 300 bars each give 3000 rows.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars"), 3000);
  EXPECT_EQ(storage_->WriteCount(), 10);
  std::vector<std::string> lines = capture.Lines();
  ASSERT_FALSE(lines.empty());
  // The stop message is the last line logged, so every write was logged before Stop returned.
  EXPECT_NE(lines.back().find("StorageManager stopped"), std::string::npos);
  EXPECT_TRUE(capture.Contains("StorageManager ready (queue_capacity=10)"));
  int wrote = 0;
  for (const std::string& line : lines)
    wrote += line.find("[DB] wrote table=polygon_stock_bars items=300 in=") != std::string::npos;
  EXPECT_EQ(wrote, 10);
  EXPECT_EQ(errors.Size(), 0u);
}

TEST_F(StorageTest, FailedRequestIsReportedAndReleasesItsJob) {
  base::Channel<StorageError> errors(100);
  qv::testing::LogCapture capture;
  StorageManager manager(*storage_, 10, errors);
  manager.Start();

  std::vector<BarRow> bars = MakeBars("AAPL", 250);
  // A null close in row 130 fails the request after its first chunk; the AAPL count of 0 below
  // shows no row of it stays in the table.
  bars[130].close.reset();  // fails in the second chunk
  base::WaitGroup wg;
  ASSERT_TRUE(manager.Enqueue(BarRequest(std::move(bars), &wg), Bg()).ok());
  ASSERT_TRUE(manager.Enqueue(BarRequest(MakeBars("MSFT", 5), &wg), Bg()).ok());
  // Both requests share one wait group, so this returns only if the failed request released it
  // too.
  wg.Wait();  // released for the failed request as well

  std::optional<StorageError> report = errors.Receive();
  ASSERT_TRUE(report.has_value());
  // The report names the fetcher the request carried, and its text chains the fetcher, the batch
  // insert and the constraint message.
  EXPECT_EQ(report->FetcherSourceID, "stockbarspolygon");
  EXPECT_EQ(
      report->Text(),
      "storage error for fetcher 'stockbarspolygon': batch insert into polygon_stock_bars failed: "
      "NOT NULL constraint failed: polygon_stock_bars.close");
  manager.Stop();
  EXPECT_TRUE(capture.Contains(
      "[DB] write failed table=polygon_stock_bars items=250 err=batch insert into"));
  // The failed request leaves none of its 250 rows, while the next request writes all of its 5.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars WHERE ticker = 'AAPL'"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars WHERE ticker = 'MSFT'"), 5);
  EXPECT_EQ(storage_->WriteCount(), 2) << "failed writes count in the mean too";
}

TEST_F(StorageTest, EnqueueGivesUpWithItsContextAndReleasesTheWaitGroup) {
  base::Channel<StorageError> errors(100);
  // With capacity 1 and no writer, the first request fills the queue and the second Enqueue can
  // only wait for room.
  StorageManager manager(*storage_, 1, errors);  // not started: nothing drains the queue
  base::WaitGroup wg;
  ASSERT_TRUE(manager.Enqueue(BarRequest(MakeBars("A", 1), &wg), Bg()).ok());
  base::ContextPtr ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] { ctx->Cancel(); });
  // Whether the cancel lands before or during the wait, Enqueue must return a cancellation rather
  // than block.
  auto second = manager.Enqueue(BarRequest(MakeBars("B", 1), &wg), *ctx);
  canceller.join();
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().IsCancellation());

  manager.Start();
  manager.Stop();
  wg.Wait();  // exactly one outstanding write, released by the writer
  // Only the first request's single bar was written; the cancelled one never entered the queue.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars"), 1);
}

// A manager that is stopped or destroyed without ever having started still owes its producers
// the release of every queued request, and the controller a report of each.
TEST_F(StorageTest, RequestsOfAWriterThatNeverRanAreReleasedWithAnError) {
  // Runs twice: once with Stop before the manager goes out of scope, once with the destructor
  // alone.
  for (const bool stop_first : {false, true}) {
    SCOPED_TRACE(stop_first ? "stopped" : "destroyed");
    base::Channel<StorageError> errors(100);
    base::WaitGroup wg;
    {
      StorageManager manager(*storage_, 10, errors);
      ASSERT_TRUE(manager.Enqueue(BarRequest(MakeBars("A", 1), &wg), Bg()).ok());
      ASSERT_TRUE(manager.Enqueue(BarRequest(MakeBars("B", 1), &wg), Bg()).ok());
      if (stop_first) manager.Stop();
    }
    // The waiter turns wg.Wait into a future, so the test can wait with a deadline instead of
    // hanging.
    std::promise<void> released;
    std::thread waiter([&] {
      wg.Wait();
      released.set_value();
    });
    // The deadline only turns a wait group that is never released into a failure.
    const bool in_time =
        released.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Removes the two requests' counts so that the waiter wakes and can be joined even when the
    // manager did not release them.
    if (!in_time) wg.Add(-2);
    waiter.join();
    EXPECT_TRUE(in_time) << "the producers' wait group was never released";

    // One report for each of the two queued requests.
    ASSERT_EQ(errors.Size(), 2u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(errors.TryReceive()->Text(),
                "storage error for fetcher 'stockbarspolygon': request not written: the storage "
                "writer never ran");
    }
    // A writer that never ran never created the table.
    EXPECT_FALSE(Exists(BarRow::kTable));
  }
}

TEST_F(StorageTest, ManyProducersOneWriter) {
  base::Channel<StorageError> errors(100);
  StorageManager manager(*storage_, 10, errors);
  manager.Start();
  std::vector<std::thread> producers;
  base::WaitGroup wg;
  for (int p = 0; p < 4; ++p) {
    // Each producer uses its own ticker and shifts each page by 200, so that all 4 × 10 × 200 =
    // 8000 rows get distinct keys, as the total below requires.
    producers.emplace_back([&, p] {
      for (int page = 0; page < 10; ++page) {
        auto bars = MakeBars("P" + std::to_string(p), 200, page * 200);
        // A failed ASSERT here returns only from this thread's lambda.
        ASSERT_TRUE(manager.Enqueue(BarRequest(std::move(bars), &wg), Bg()).ok());
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  wg.Wait();
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars"), 4 * 10 * 200);
  manager.Stop();
}

}  // namespace
}  // namespace qv::storage
