/*
 * Tests the consumer factory that turns each page into a queued storage write plus a progress
 * update. Pages go to job.StorageManager, wg_ tracks each queued write until it is done or
 * dropped, and updates_ and storage_errors_ collect what the consumer reports. Cases cover
 * consumers on several threads, a failed write reported on the error channel, and cancellation
 * while the writer queue is full.
 */
#include "fetchers/engine/writer_consumer.h"

#include <thread>

#include "engine_fixture.h"

namespace qv::fetchers {
namespace {

using testing::ListRow;

// A page of count list rows named from T<first> on; e.g. tickers(3, 2) gives T3 and T4.
std::unique_ptr<storage::PersistableList> tickers(int first, int count) {
  std::vector<ListRow> rows(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    rows[static_cast<std::size_t>(i)].ticker = "T" + std::to_string(first + i);
  return storage::MakeRowList(std::move(rows));
}

class WriterConsumerTest : public testing::EngineTest {
 protected:
  // Drains every queued update without blocking.
  std::vector<FetchUpdate> Updates() {
    std::vector<FetchUpdate> out;
    while (std::optional<FetchUpdate> update = updates_.TryReceive()) out.push_back(*update);
    return out;
  }
  base::WaitGroup wg_;
};

TEST_F(WriterConsumerTest, ConsumersOnSeveralThreadsQueueEveryNonEmptyPageAndReportItsRows) {
  FetchJobData job = Job(UpdateReason::DataStale, config::JSONTickersListFetcherPG{});
  const GenericConsumerFactory factory = MakeWriterConsumerFactory(job, wg_);

  EXPECT_FALSE(factory("engine_list")(bg(), tickers(0, 0)).has_value());
  EXPECT_TRUE(Updates().empty());  // an empty page is neither queued nor reported

  constexpr int kThreads = 5, kPages = 20, kRows = 3;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const GenericPageConsumer consumer = factory("engine_list");
        for (int p = 0; p < kPages; ++p) {
          // (t * 20 + p) * 3 gives each page its own tickers; e.g. thread 1, page 2 starts at T66.
          auto err = consumer(bg(), tickers((t * kPages + p) * kRows, kRows));
          EXPECT_FALSE(err.has_value()) << err->Text();
        }
      });
    }
  }
  wg_.Wait();
  // 5 threads × 20 pages × 3 rows = 300 rows.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM engine_list"), kThreads * kPages * kRows);
  EXPECT_EQ(Texts("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"),
            std::vector<std::string>{"idx_engine_list_ticker"});  // the fetcher's own indexes
  const std::vector<FetchUpdate> updates = Updates();
  // One update per page: 100 updates, each reporting its 3 rows.
  ASSERT_EQ(updates.size(), static_cast<std::size_t>(kThreads * kPages));
  for (const FetchUpdate& update : updates) {
    EXPECT_EQ(update.FetcherSourceID, "enginetestpolygon");
    EXPECT_EQ(update.Type, FetchUpdateType::FetchUpdateProgress);
    EXPECT_EQ(update.ItemsProcessed, kRows);
    EXPECT_TRUE(update.Phase.empty());
    EXPECT_FALSE(update.Err.has_value());
  }
}

TEST_F(WriterConsumerTest, FailedWriteReachesTheErrorQueueUnderTheFetchersSourceID) {
  FetchJobData job = Job(UpdateReason::DataStale, config::JSONTickersListFetcherPG{});
  // Nobody created this staging table, so the writer refuses the rows.
  auto err = MakeWriterConsumerFactory(job, wg_)("engine_list_staging")(bg(), tickers(0, 2));
  // The consumer only queues the write, so it returns no error; the failure shows up on the
  // storage error channel instead.
  ASSERT_FALSE(err.has_value()) << err->Text();
  wg_.Wait();  // released although the write failed
  std::optional<storage::StorageError> reported = storage_errors_.TryReceive();
  ASSERT_TRUE(reported.has_value());
  EXPECT_EQ(reported->FetcherSourceID, "enginetestpolygon");
}

TEST_F(WriterConsumerTest, CancelledWhileTheWriterQueueIsFullQueuesAndReportsNothing) {
  base::Channel<storage::StorageError> errors(100);
  storage::StorageManager idle(*storage_, 1, errors);  // never started: its queue stays full
  FetchJobData job = Job(UpdateReason::DataStale, config::JSONTickersListFetcherPG{});
  job.StorageManager = &idle;
  const GenericPageConsumer consumer = MakeWriterConsumerFactory(job, wg_)("engine_list");
  // This first page fills the idle manager's queue.
  ASSERT_FALSE(consumer(bg(), tickers(0, 1)).has_value());
  (void)Updates();

  auto cancelled = base::Context::WithCancel(base::Context::Background());
  cancelled->Cancel();
  // With the queue full and the context already cancelled, the consumer gives up instead of
  // waiting for room.
  auto err = consumer(*cancelled, tickers(1, 1));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Kind, errors::CustomErrorKind::KindUnclassified);
  EXPECT_TRUE(err->IsCancellation()) << err->Text();
  EXPECT_TRUE(Updates().empty());
  idle.Stop();  // releases the one queued request unwritten
  wg_.Wait();
}

}  // namespace
}  // namespace qv::fetchers
