/*
 * Runs every catalogue kind end to end: it builds a job as the controller would and calls the
 * fetcher's FetchAndStore against the loopback fake provider. Writes go to a real SQLite file
 * through a running StorageManager. Kinds run in catalogue order, so each list table is filled
 * before the bars kinds that read it. After each kind, its table must hold rows, and no write
 * error may be reported by the end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../engine/loopback_fixture.h"
#include "base/channel.h"
#include "base/context.h"
#include "fetchers/engine/writer_consumer.h"
#include "fetchers/kinds/catalogue.h"
#include "fetchers/kinds/fetcher_types.h"
#include "storage/sqlite/sqlite_storage.h"
#include "storage/storage.h"
#include "storage/storage_manager.h"
#include "support/temp_dir.h"

namespace qv::fetchers {
namespace {

// Every kind of the catalogue, run through its fetcher type's FetchAndStore against the fake
// provider, in the catalogue's order (lists before the bars that read them), fills its table.
class EveryKindOverLoopback : public testing::LoopbackTest {
 protected:
  // The fake serves eight stock tickers, which keeps the bars kinds' work small.
  EveryKindOverLoopback() : testing::LoopbackTest(fake::Options{.stock_tickers = 8}) {}

  void SetUp() override {
    testing::LoopbackTest::SetUp();
    auto opened = storage::SqliteStorage::Open(*ctx_, (dir_ / "kinds.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    storage_ = std::move(opened).value();
    writer_ = std::make_unique<storage::StorageManager>(*storage_, 10, write_errors_);
    // The writer runs for the whole test and is stopped in TearDown.
    writer_->Start();
    polygon_ = polygon("premium");
    alpha_vantage_ = alphaVantage();
  }
  void TearDown() override {
    // The check matters because a failed ASSERT in SetUp can return before the writer exists.
    if (writer_) writer_->Stop();
  }

  // One job of the kind, as the controller would start it; returns its error, if any, after
  // every queued write has been handled.
  std::optional<errors::CustomError> runJob(const DataKind& kind) {
    FetchJobData job;
    job.Ctx = ctx_;
    job.FetcherCfg.Type = std::string(kind.Type);
    job.FetcherCfg.ProviderID = std::string(kind.ProviderID);
    job.FetcherCfg.Metadata = config::NewMetadataFor(kind.Type, kind.ProviderID).value();
    // Only bars metadata is time-bound; those kinds get ten days of daily bars, while list kinds
    // return null here and keep their defaults.
    if (auto* bars =
            const_cast<config::TimeBoundMeta*>(config::AsTimeBoundMeta(job.FetcherCfg.Metadata))) {
      bars->Interval = "1Day";
      bars->Duration = config::DurationMS(std::chrono::hours(24 * 10));
    }
    // Any provider other than polygon gets the Alpha Vantage provider.
    job.Provider = kind.ProviderID == "polygon" ? polygon_ : alpha_vantage_;
    job.UpdateReason = UpdateReason::ConfigChanged;
    job.Storage = storage_.get();
    job.StorageManager = writer_.get();
    job.StartTime = std::chrono::system_clock::now();
    job.UpdateChan = &updates_;

    base::WaitGroup writes;
    const CatalogueFetcher* fetcher = FetcherForType(kind.Type);
    std::optional<errors::CustomError> err =
        fetcher->FetchAndStore(job, MakeWriterConsumerFactory(job, writes), writes);
    // Waits for this job's queued writes, then drains the update channel so that messages do not
    // pile up across kinds.
    writes.Wait();
    while (updates_.TryReceive()) {
    }
    return err;
  }

  std::int64_t rowCount(const std::string& table) {
    // An approximate count is enough, because the test only needs it to be above zero.
    storage::RowCountEstimate estimate = storage_->ApproximateRowCountStateless(*ctx_, table);
    return estimate.count;
  }

  ::qv::testing::TempDir dir_;
  base::ContextPtr ctx_ = base::Context::Background();
  std::unique_ptr<storage::Storage> storage_;
  base::Channel<storage::StorageError> write_errors_{100};
  std::unique_ptr<storage::StorageManager> writer_;
  UpdateChannel updates_{100'000};
  std::shared_ptr<providers::APIProvider> polygon_;
  std::shared_ptr<providers::APIProvider> alpha_vantage_;
};

TEST_F(EveryKindOverLoopback, FillsEveryTable) {
  for (const DataKind& kind : DataKinds()) {
    SCOPED_TRACE(std::string(kind.Type) + "/" + std::string(kind.ProviderID));
    std::optional<errors::CustomError> err = runJob(kind);
    ASSERT_FALSE(err.has_value()) << err->Text();
    EXPECT_GT(rowCount(kind.ZeroRecord->TableName()), 0);
  }
  // A write that failed inside the StorageManager would show up on this channel, not in the job's
  // error.
  EXPECT_FALSE(write_errors_.TryReceive().has_value());
}

}  // namespace
}  // namespace qv::fetchers
