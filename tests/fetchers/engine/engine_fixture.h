/*
 * Sets up the surroundings for fetch-engine jobs. EngineTest starts the loopback fake, opens a
 * SQLite storage file in a per-test temporary directory and starts a StorageManager over it. Job
 * then hands each test a FetchJobData wired to that storage, the manager, the provider and one
 * shared update channel. ListRow and BarRow are the two row kinds; BarRow lists ListRow as its
 * dependency, so bar jobs are generated against the stored engine_list rows. ListFetch and
 * BarFetch page through the fake with Pagination and decode each JSON page through decodePage.
 * After a job runs, Messages drains the update channel into a compact sequence, while Texts, Int,
 * Exists and Targets inspect the database and the requests the fake received.
 */
#pragma once

// A job's surroundings for the engine procedures: a real database file, a running writer, the
// controller's update queue, and two small row kinds fed from the fake provider over loopback.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/wait_group.h"
#include "fetchers/engine/fetch_job.h"
#include "fetchers/engine/pagination.h"
#include "fetchers/engine/writer_consumer.h"
#include "loopback_fixture.h"
#include "storage/sqlite/sqlite_storage.h"
#include "storage/sqlite/sqlite_storage_internal.h"
#include "storage/storage.h"
#include "storage/storage_manager.h"
#include "support/temp_dir.h"

namespace qv::fetchers::testing {

// A reference list: ticker and name.
struct ListRow final : storage::SpecifierSource {
  // Both fields are plain text, filled from each result's ticker and name by ListFetch's decoder.
  std::string ticker;
  std::string name;

  // The schema is a function-local static, built once and shared by every ListRow, so the returned
  // reference outlives any single row.
  const storage::TableSchema& Schema() const override {
    using storage::ColumnType;
    static const storage::TableSchema kSchema(
        {{"ticker", ColumnType::kText, true}, {"name", ColumnType::kText, true}}, {"ticker"});
    return kSchema;
  }
  std::string TableName() const override { return "engine_list"; }
  // Values are added in the schema's column order, ticker then name.
  void Values(storage::ValueSink& out) const override { out.AddAll(ticker, name); }
  // No dependencies: the list is a root source, and BarRow names it as the source its jobs come
  // from.
  std::vector<const storage::SpecifierSource*> Dependencies() const override { return {}; }
  providers::FetcherCategory Category() const override {
    return providers::FetcherCategory::PolygonStocks;
  }
  // Names ticker as the column that dependent rows take as their specifier.
  std::string AsSourceSpecifierColumnName() const override { return "ticker"; }
};

// Hourly bars of the tickers in engine_list. When `cancel_on_listing` is set, listing the jobs
// first cancels that context (a job cancelled while it reads its work list).
struct BarRow final : storage::TimeBoundPersistable {
  std::string ticker;
  std::int64_t timestamp_ms = 0;
  double close = 0;
  // Not one of the stored values. A test points it at a job's context so that the job is cancelled
  // from inside GetListOfJobs.
  base::Context* cancel_on_listing = nullptr;

  const storage::TableSchema& Schema() const override {
    using storage::ColumnType;
    // The key is (ticker, timestamp_ms), so the table holds one row per ticker and timestamp.
    static const storage::TableSchema kSchema({{"ticker", ColumnType::kText, true},
                                               {"timestamp_ms", ColumnType::kInteger, true},
                                               {"close", ColumnType::kReal}},
                                              {"ticker", "timestamp_ms"});
    return kSchema;
  }
  std::string TableName() const override { return "engine_bars"; }
  void Values(storage::ValueSink& out) const override { out.AddAll(ticker, timestamp_ms, close); }
  std::vector<const storage::SpecifierSource*> Dependencies() const override {
    // A static default ListRow serves as the dependency object, so the returned pointer stays
    // valid after the call returns.
    static const ListRow kSource;
    return {&kSource};
  }
  providers::FetcherCategory Category() const override {
    return providers::FetcherCategory::PolygonCrypto;
  }
  base::Result<std::vector<storage::TimeBoundJob>> GetListOfJobs(
      const base::Context& ctx, storage::Storage& storage) const override {
    // The cancel comes before job generation. If cancel_on_listing is the same context as ctx,
    // GenerateTimeBoundJobs already sees it cancelled.
    if (cancel_on_listing != nullptr) cancel_on_listing->Cancel();
    return storage.GenerateTimeBoundJobs(ctx, *this, ListRow{}, "");
  }
  const std::vector<std::string>& GroupingColumns() const override {
    // Rows are grouped by ticker, the first key column; TimestampColumn below supplies the other
    // key column.
    static const std::vector<std::string> kGrouping{"ticker"};
    return kGrouping;
  }
  std::string TimestampColumn() const override { return "timestamp_ms"; }
};

// Page type for Pagination, keeping only next_url. An empty GetNextURL ends the walk, as the
// single-page tests show.
struct NextURLPage {
  std::string next_url;
  std::string GetNextURL() const { return next_url; }
};

// A plain function pointer, so the decoders given to decodePage must be captureless lambdas. The
// ticker argument lets bar decoders fill a column the page itself doesn't carry.
template <class Row>
using RowDecoder = Row (*)(const nlohmann::json& result, const std::string& ticker);

// Decodes a Polygon page's "results" with `decode`; `ticker` is handed through for bar pages.
template <class Row>
ProcessedPage<NextURLPage, Row> decodePage(std::string_view body, RowDecoder<Row> decode,
                                           const std::string& ticker) {
  ProcessedPage<NextURLPage, Row> page;
  // Parsing with exceptions off turns invalid JSON into a discarded value instead of throwing. The
  // branch below reports it as a KindDecodeJSON error on a page with no rows.
  nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded()) {
    page.Err =
        errors::SignalError(errors::CustomErrorKind::KindDecodeJSON, "", base::Error("not JSON"));
    return page;
  }
  // A missing next_url becomes an empty string, which ends the walk. A missing results key yields
  // an empty array, so the page has no rows.
  page.Page.next_url = json.value("next_url", "");
  for (const auto& result : json.value("results", nlohmann::json::array())) {
    // The decoders read required fields with at(), so a result that lacks one throws out of
    // decodePage rather than being skipped.
    page.Rows.push_back(decode(result, ticker));
  }
  return page;
}

// The stocks of the reference list, ten per page.
inline FetchFunction<ListRow> ListFetch(std::string base_url) {
  // base_url is captured by value, so the returned function does not depend on the caller's
  // string. Metadata is ignored.
  return [base_url](const base::Context& ctx, providers::APIProvider* provider,
                    const PageConsumer<ListRow>& consumer, const config::FetcherMetadata&,
                    providers::FetcherCategory category) {
    const PageProcessor<NextURLPage, ListRow> processor = [](std::string_view body) {
      return decodePage<ListRow>(
          body,
          [](const nlohmann::json& result, const std::string&) {
            ListRow row;
            row.ticker = result.at("ticker");
            row.name = result.value("name", "");
            return row;
          },
          "");
    };
    // A limit of 10 against the fixture's 80 stock tickers spreads the walk over several pages. A
    // max_items of 0 places no cap on the rows, as the pagination tests show.
    return Pagination<NextURLPage, ListRow>(ctx, provider, base_url + "/v3/reference/tickers",
                                            {{"market", {"stocks"}}, {"limit", {"10"}}}, 0,
                                            processor, consumer, category);
  };
}

// Hourly aggregates of one ticker over the window in milliseconds.
inline TimeBoundFetchFunction<BarRow> BarFetch(std::string base_url) {
  return [base_url](const base::Context& ctx, providers::APIProvider* provider,
                    const config::TimeBoundOptions& options, const PageConsumer<BarRow>& consumer,
                    const config::FetcherMetadata&, providers::FetcherCategory category) {
    // The time-bound job's specifier is used as the ticker. It is captured by the processor so
    // each decoded bar carries it.
    const std::string ticker = options.Specifier;
    const PageProcessor<NextURLPage, BarRow> processor = [ticker](std::string_view body) {
      return decodePage<BarRow>(
          body,
          [](const nlohmann::json& result, const std::string& specifier) {
            BarRow bar;
            bar.ticker = specifier;
            bar.timestamp_ms = result.at("t");
            bar.close = result.at("c");
            return bar;
          },
          ticker);
    };
    // The window bounds go into the path as decimal milliseconds. For example, FromMillis 1000 and
    // ToMillis 5000 give the path ending /range/1/hour/1000/5000.
    const std::string url = base_url + "/v2/aggs/ticker/" + ticker + "/range/1/hour/" +
                            std::to_string(options.FromMillis) + "/" +
                            std::to_string(options.ToMillis);
    // Uses a large per-page limit, and any next_url in the answer is still followed.
    return Pagination<NextURLPage, BarRow>(ctx, provider, url, {{"limit", {"50000"}}}, 0, processor,
                                           consumer, category);
  };
}

// The fake provider, a database file with its writer, and the update queue of one job at a time.
class EngineTest : public LoopbackTest {
 protected:
  EngineTest() : LoopbackTest(fakeOptions()) {}
  static fake::Options fakeOptions() {
    fake::Options options;
    options.stock_tickers = 80;  // over several list pages; ten crypto pairs
    return options;
  }

  // The base SetUp runs first so the fake is listening before the provider is built from its base
  // URL.
  void SetUp() override {
    LoopbackTest::SetUp();
    // The database lives in the per-test temp dir, so each test starts from its own file.
    auto opened = storage::SqliteStorage::Open(bg(), (dir_ / "quorvane-database.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    storage_ = std::move(opened).value();
    // The manager writes through storage_ and reports failures on storage_errors_. It is started
    // here, before any job queues rows, and stopped in TearDown.
    manager_ = std::make_unique<storage::StorageManager>(*storage_, 10, storage_errors_);
    manager_->Start();
    provider_ = polygon();
  }
  // Stopping the writer here, before the members are destroyed, ends its work while storage_ still
  // exists.
  void TearDown() override { manager_->Stop(); }

  // Used for the fixture's own storage calls, which cancelling a job's context does not touch.
  static const base::Context& bg() { return *base::Context::Background(); }

  // A fresh job with its own cancellable context.
  FetchJobData Job(UpdateReason reason, config::FetcherMetadata metadata) {
    FetchJobData job;
    // Each job gets its own cancellable child of Background, so cancelling one job leaves other
    // jobs and bg() untouched.
    job.Ctx = base::Context::WithCancel(base::Context::Background());
    // Messages expects every update to carry enginetestpolygon, which is this Type followed by the
    // ProviderID.
    job.FetcherCfg.Type = "enginetest";
    job.FetcherCfg.ProviderID = "polygon";
    job.FetcherCfg.Indexes = {{"ticker"}};
    job.FetcherCfg.Metadata = std::move(metadata);
    job.Provider = provider_;
    job.UpdateReason = reason;
    job.Storage = storage_.get();
    job.StorageManager = manager_.get();
    // Each job gets a fresh WriteFailure, so a failed write in one job is not seen by the next.
    job.FailedWrite = std::make_shared<storage::WriteFailure>();
    // All jobs share one channel. Call Messages between jobs to keep their messages apart.
    job.UpdateChan = &updates_;
    return job;
  }

  // The messages sent so far: each phase as its text, the table-ready notice as "table ready",
  // each run of rows-queued messages as "R".
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    // Drains without blocking: TryReceive returns empty once nothing is queued, so only messages
    // already sent are collected. For example, phase A, rows, rows, phase B becomes A, R, B.
    while (std::optional<FetchUpdate> update = updates_.TryReceive()) {
      EXPECT_EQ(update->FetcherSourceID, "enginetestpolygon");
      if (update->Type == FetchUpdateType::FetchUpdateTableReady) {
        out.push_back("table ready");
      } else if (!update->Phase.empty()) {
        out.push_back(update->Phase);
      } else if (out.empty() || out.back() != "R") {
        EXPECT_GT(update->ItemsProcessed, 0);
        out.push_back("R");
      }
    }
    return out;
  }

  template <class Row>
  void Write(std::vector<Row> rows, const std::string& table) {
    auto written =
        storage_->WriteDataToTable(bg(), storage::RowList<Row>(std::move(rows)), table, {});
    ASSERT_TRUE(written.ok()) << written.error().Message();
  }

  std::vector<std::string> Texts(const std::string& sql) {
    // Runs raw SQL on a connection taken from the storage's internal pool.
    auto conn = storage::detail::StorageInternals::pool(*storage_).Acquire(bg());
    EXPECT_TRUE(conn.ok());
    auto stmt = (*conn)->Prepare(sql);
    EXPECT_TRUE(stmt.ok()) << sql << ": " << stmt.error().Message();
    std::vector<std::string> out;
    // Steps until Step reports no further row or fails, collecting the first column of each row as
    // text.
    while (true) {
      auto row = stmt->Step();
      EXPECT_TRUE(row.ok()) << sql;
      if (!row.ok() || !*row) break;
      out.emplace_back(stmt->ColumnText(0));
    }
    return out;
  }
  std::int64_t Int(const std::string& sql) {
    const std::vector<std::string> texts = Texts(sql);
    // Returns -1 when the query yields no rows, otherwise the first row's first column parsed as
    // an integer.
    return texts.empty() ? -1 : std::stoll(texts.front());
  }
  bool Exists(const std::string& table) {
    auto exists = storage_->TableExists(bg(), table);
    EXPECT_TRUE(exists.ok());
    // Also returns false when the check itself fails, after recording a test failure.
    return exists.ok() && *exists;
  }

  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    // Collects the request targets (path and query) as the fake recorded them.
    for (const auto& request : fake_.Requests()) out.push_back(request.target);
    return out;
  }

  qv::testing::TempDir dir_;
  std::unique_ptr<storage::Storage> storage_;
  base::Channel<storage::StorageError> storage_errors_{100};
  std::unique_ptr<storage::StorageManager> manager_;
  UpdateChannel updates_{4096};
  std::shared_ptr<providers::APIProvider> provider_;
};

}  // namespace qv::fetchers::testing
