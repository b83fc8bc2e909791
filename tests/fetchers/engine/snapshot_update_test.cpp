/*
 * Tests RunSnapshotAbleUpdate on a list table, using the engine fixture's storage, fake provider
 * and message log. Run performs one update with writer consumers and then waits on the shared
 * WaitGroup, so every queued write has landed before a check. Fetch functions wrap the real
 * ListFetch to look at the live and staging tables at the end of a fetch, to cancel after the
 * first page, or to record fetched tickers. The cases cover a first fill in place, a shadow swap
 * through the staging table, a cancelled swap, a failed staging write and a failed existence
 * check.
 */
#include "fetchers/engine/snapshot_update.h"

#include <algorithm>

#include "engine_fixture.h"
#include "support/log_capture.h"

namespace qv::fetchers {
namespace {

using testing::ListRow;

// The live table and the staging table that a shadow swap fills before replacing it.
const std::string kLive = "engine_list";
const std::string kStaging = "engine_list_staging";

class SnapshotUpdateTest : public testing::EngineTest {
 protected:
  // One job as the controller's job task runs it: the update, then the wait for its writes.
  std::optional<errors::CustomError> Run(FetchJobData& job, const FetchFunction<ListRow>& fetch) {
    auto err = RunSnapshotAbleUpdate<ListRow>(job, MakeWriterConsumerFactory(job, wg_), wg_, fetch,
                                              ListRow{});
    // Without this wait, writes still queued would land after the checks.
    wg_.Wait();
    return err;
  }

  void AddListed(std::vector<std::string> tickers) {
    // Builds rows that share one name, written straight into the live table.
    std::vector<ListRow> rows;
    for (auto& ticker : tickers) {
      ListRow row;
      row.ticker = std::move(ticker);
      row.name = "listed before";
      rows.push_back(std::move(row));
    }
    Write(std::move(rows), kLive);
  }
  // Passes every page on to `consumer` and notes its tickers in `tickers`.
  static PageConsumer<ListRow> Recording(const PageConsumer<ListRow>& consumer,
                                         std::vector<std::string>& tickers) {
    // Captures by reference, so `consumer` and `tickers` must outlive the returned function; the
    // callers keep both alive for the whole fetch.
    return [&consumer, &tickers](const base::Context& ctx, std::vector<ListRow> rows) {
      for (const ListRow& row : rows) tickers.push_back(row.ticker);
      return consumer(ctx, std::move(rows));
    };
  }
  std::vector<std::string> Live() {
    // Sorted so it can be compared with the sorted list of fetched tickers.
    return Texts("SELECT ticker FROM engine_list ORDER BY ticker");
  }

  base::WaitGroup wg_;
};

TEST_F(SnapshotUpdateTest, EachReasonReplacesTheListTheWayItsTableAllows) {
  struct Step {
    const char* name;
    UpdateReason reason;
    std::vector<std::string> messages;
    bool old_list_visible_while_fetching;  // live table unchanged until the fetch is complete
    std::string log_start, log_done;
  };
  // The steps run in order on one database: the first creates the live table, and the later two
  // find it already filled.
  const std::vector<Step> steps = {
      {"first run, no table: filled in place",
       UpdateReason::ConfigChanged,
       {"fetching", "R"},
       false,
       "[Snapshot] First fill table=engine_list",
       "[Snapshot] First fill done table=engine_list"},
      {"stale list: shadow swap",
       UpdateReason::DataStale,
       {"swapping", "fetching", "R"},
       true,
       "[Snapshot] Shadow swap table=engine_list",
       "[Snapshot] Shadow swap done table=engine_list"},
      // The old list stays readable until the new one is complete, and a failure would leave it.
      {"changed configuration: shadow swap, never emptied",
       UpdateReason::ConfigChanged,
       {"swapping", "fetching", "R"},
       true,
       "[Snapshot] Shadow swap table=engine_list",
       "[Snapshot] Shadow swap done table=engine_list"},
  };
  const FetchFunction<ListRow> real = testing::ListFetch(fake_.BaseURL());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Added only once the table exists; each run must remove it, because the provider no longer
    // lists it.
    if (Exists(kLive)) AddListed({"ZZZ.GONE"});  // a row the provider no longer lists

    std::vector<std::string> fetched;
    std::vector<std::string> live_after_fetch;
    std::int64_t staging_after_fetch = -1;
    FetchFunction<ListRow> fetch = [&](const base::Context& ctx, providers::APIProvider* provider,
                                       const PageConsumer<ListRow>& consumer,
                                       const config::FetcherMetadata& metadata,
                                       providers::FetcherCategory category) {
      FetchOutcome outcome = real(ctx, provider, Recording(consumer, fetched), metadata, category);
      wg_.Wait();  // every page of the new list is written; what do readers see now?
      live_after_fetch = Live();
      // Left at -1 when no staging table exists, as in a fill in place.
      if (Exists(kStaging)) staging_after_fetch = Int("SELECT COUNT(*) FROM engine_list_staging");
      return outcome;
    };

    qv::testing::LogCapture log(log::kDebug);
    FetchJobData job = Job(step.reason, config::JSONTickersListFetcherPG{});
    auto err = Run(job, fetch);
    ASSERT_FALSE(err.has_value()) << err->Text();
    EXPECT_EQ(Messages(), step.messages);
    // The trailing newline makes each message match a whole log line.
    EXPECT_TRUE(log.Contains(step.log_start + "\n"));
    EXPECT_TRUE(log.Contains(step.log_done + "\n"));

    std::sort(fetched.begin(), fetched.end());
    ASSERT_GT(fetched.size(), 20u);  // several pages
    if (step.old_list_visible_while_fetching) {
      EXPECT_NE(std::find(live_after_fetch.begin(), live_after_fetch.end(), "ZZZ.GONE"),
                live_after_fetch.end());
      // During a swap the live table still holds the previous run's list plus ZZZ.GONE, while
      // staging holds exactly the new fetch.
      EXPECT_EQ(live_after_fetch.size(), fetched.size() + 1);
      EXPECT_EQ(staging_after_fetch, static_cast<std::int64_t>(fetched.size()));
    } else {
      EXPECT_EQ(live_after_fetch, fetched);
      EXPECT_EQ(staging_after_fetch, -1);
    }
    EXPECT_EQ(Live(), fetched);  // the vanished row is gone
    EXPECT_FALSE(Exists(kStaging));
    // After the swap the live table has exactly one idx_ index, on ticker.
    EXPECT_EQ(Texts("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='engine_list' "
                    "AND name LIKE 'idx_%'"),
              std::vector<std::string>{"idx_engine_list_ticker"});
  }
}

TEST_F(SnapshotUpdateTest, CancelledSwapKeepsTheLiveListAndTheNextSwapStartsFromEmptyStaging) {
  AddListed({"OLD1", "OLD2"});
  const FetchFunction<ListRow> real = testing::ListFetch(fake_.BaseURL());

  // Cancelled by the user once the first page is queued.
  FetchJobData cancelled = Job(UpdateReason::DataStale, config::JSONTickersListFetcherPG{});
  FetchFunction<ListRow> cancelAfterFirstPage =
      [&](const base::Context& ctx, providers::APIProvider* provider,
          const PageConsumer<ListRow>& consumer, const config::FetcherMetadata& metadata,
          providers::FetcherCategory category) {
        // Passes the page on and then cancels the job, so the update stops after one page is
        // queued.
        PageConsumer<ListRow> cancelling = [&](const base::Context& c, std::vector<ListRow> rows) {
          auto err = consumer(c, std::move(rows));
          cancelled.Ctx->Cancel();
          return err;
        };
        return real(ctx, provider, cancelling, metadata, category);
      };
  auto err = Run(cancelled, cancelAfterFirstPage);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->IsCancellation()) << err->Text();
  EXPECT_EQ(Messages(), (std::vector<std::string>{"swapping", "fetching", "R"}));
  EXPECT_EQ(Live(), (std::vector<std::string>{"OLD1", "OLD2"}));
  // Staging is left holding the rows of the one page written before the cancel.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM engine_list_staging"), 10);  // the partial new list

  // The next run clears the leftover before it fetches.
  std::int64_t staging_before_fetch = -1;
  std::vector<std::string> fetched;
  FetchFunction<ListRow> observing = [&](const base::Context& ctx, providers::APIProvider* provider,
                                         const PageConsumer<ListRow>& consumer,
                                         const config::FetcherMetadata& metadata,
                                         providers::FetcherCategory category) {
    // Read before the real fetch starts, to show staging was emptied first.
    staging_before_fetch = Int("SELECT COUNT(*) FROM engine_list_staging");
    return real(ctx, provider, Recording(consumer, fetched), metadata, category);
  };
  FetchJobData next = Job(UpdateReason::DataStale, config::JSONTickersListFetcherPG{});
  err = Run(next, observing);
  ASSERT_FALSE(err.has_value()) << err->Text();
  EXPECT_EQ(staging_before_fetch, 0);
  std::sort(fetched.begin(), fetched.end());
  EXPECT_GT(fetched.size(), 20u);
  EXPECT_EQ(Live(), fetched);  // every page written before the swap, the old rows gone
  EXPECT_FALSE(Exists(kStaging));
}

// A staging write that fails leaves the live list as it was: the run fails and swaps nothing,
// with nobody there to cancel it.
TEST_F(SnapshotUpdateTest, AFailedStagingWriteSwapsNothing) {
  AddListed({"OLD1", "OLD2"});
  // The manager is replaced and the hook set before Start, so every write of this run passes
  // through the hook.
  manager_->Stop();
  manager_ = std::make_unique<storage::StorageManager>(*storage_, 10, storage_errors_);
  manager_->SetWriteFaultHook(
      [](const storage::WriteRequest& request) -> std::optional<base::Error> {
        // Only writes to staging fail; the live table takes no write during a swap's fetch.
        if (request.tableName != kStaging) return std::nullopt;
        return base::Error("disk I/O error");
      });
  manager_->Start();

  FetchJobData job = Job(UpdateReason::DataStale, config::JSONTickersListFetcherPG{});
  auto err = Run(job, testing::ListFetch(fake_.BaseURL()));
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Text().find("disk I/O error"), std::string::npos) << err->Text();
  EXPECT_EQ(Live(), (std::vector<std::string>{"OLD1", "OLD2"}));
}

TEST_F(SnapshotUpdateTest, FailedExistenceCheckIsUnclassifiedAndNamesTheTable) {
  // With the database closed, the existence check fails first: no messages are posted and no
  // request reaches the fake.
  storage_->Close();
  FetchJobData job = Job(UpdateReason::DataStale, config::JSONTickersListFetcherPG{});
  auto err = Run(job, testing::ListFetch(fake_.BaseURL()));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Kind, errors::CustomErrorKind::KindUnclassified);
  EXPECT_EQ(err->Err->Message(),
            "From RunSnapshotAbleUpdate, could not check existence for table engine_list: could "
            "not query for table existence: database is closed");
  EXPECT_TRUE(Messages().empty());
  EXPECT_TRUE(fake_.Requests().empty());
}

}  // namespace
}  // namespace qv::fetchers
