/*
 * Helpers shared by the ingest benchmark. Database pairs a Storage with a started StorageManager,
 * and Job builds fetch jobs that point at both. FillTickers and RunStockBarsUpdate run fetchers
 * through the writer consumer, wait on a WaitGroup until the queued pages are committed, and then
 * check the writer's error channel. AddToPages, RowCount and WriteRequestsOf turn read-back rows
 * into single-ticker pages and write requests. WriteAll enqueues those requests and stops the
 * writer to drain them. PassClock times each pass, and Fail ends the process.
 */
#include "ingest_support.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/wait_group.h"
#include "fetchers/engine/fetcher.h"
#include "fetchers/engine/writer_consumer.h"
#include "fetchers/kinds/fetcher_types.h"
#include "fetchers/kinds/polygon_bars.h"

namespace qv::bench {
namespace {

double cpuSeconds() {
  timespec ts{};
  // CLOCK_PROCESS_CPUTIME_ID counts the CPU time of every thread in the process, writer threads
  // included.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

const fetchers::Fetcher& fetcherFor(const fetchers::FetchJobData& job) {
  const fetchers::Fetcher* fetcher = fetchers::FetcherForType(job.FetcherCfg.Type);
  if (fetcher == nullptr) Fail("no fetcher type " + job.FetcherCfg.Type);
  return *fetcher;
}

// Counts the pages a factory's consumers are handed, then passes them on (or drops them).
struct PageCounter {
  std::atomic<std::int64_t> pages{0};
  std::atomic<std::int64_t> rows{0};

  fetchers::GenericConsumerFactory Wrap(fetchers::GenericConsumerFactory inner) {
    return [this, inner = std::move(inner)](const std::string& table) {
      fetchers::GenericPageConsumer consumer = inner ? inner(table) : nullptr;
      return
          [this, consumer](const base::Context& ctx, std::unique_ptr<storage::PersistableList> list)
              -> std::optional<errors::CustomError> {
            pages.fetch_add(1, std::memory_order_relaxed);
            rows.fetch_add(static_cast<std::int64_t>(list->size()), std::memory_order_relaxed);
            return consumer ? consumer(ctx, std::move(list)) : std::nullopt;
          };
    };
  }
};

}  // namespace

// std::exit does not unwind the stack, so no destructor of a local object runs. An open Database
// is not stopped.
void Fail(const std::string& what) {
  std::fprintf(stderr, "ingest_bench: %s\n", what.c_str());
  std::exit(1);
}

// Both clocks start at construction, so a PassClock must be built just before the timed work.
PassClock::PassClock() : wall_(std::chrono::steady_clock::now()), cpu_(cpuSeconds()) {}

void PassClock::Print(const char* what, std::size_t tickers, std::int64_t rows,
                      std::int64_t pages) const {
  // rows_per_s is rows divided by wall time: 1,000,000 rows in 4.0 s prints 250000. The flush
  // pushes each line out as soon as its pass ends, even through a pipe.
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count();
  std::printf("%s tickers=%zu rows=%lld pages=%lld seconds=%.3f cpu_seconds=%.3f rows_per_s=%.0f\n",
              what, tickers, static_cast<long long>(rows), static_cast<long long>(pages), wall,
              cpuSeconds() - cpu_, static_cast<double>(rows) / wall);
  std::fflush(stdout);
}

Database::Database(std::unique_ptr<storage::Storage> storage) : storage_(std::move(storage)) {
  // The manager reports write errors into errors_, which CheckWriter reads.
  manager_ = std::make_unique<storage::StorageManager>(*storage_, 10, errors_);
  manager_->Start();
}

Database::~Database() {
  // The manager is stopped and destroyed before the storage it refers to.
  manager_->Stop();
  manager_.reset();
  storage_.reset();
}

// The job carries a background context, the Polygon provider ID and a ConfigChanged reason.
// Provider is left unset for the caller, and both callers set it.
fetchers::FetchJobData Database::Job(std::string_view type, config::FetcherMetadata metadata) {
  fetchers::FetchJobData job;
  job.Ctx = base::Context::Background();
  job.FetcherCfg.Type = std::string(type);
  job.FetcherCfg.ProviderID = std::string(config::kProviderPolygon);
  job.FetcherCfg.Metadata = std::move(metadata);
  job.UpdateReason = fetchers::UpdateReason::ConfigChanged;
  job.Storage = storage_.get();
  job.StorageManager = manager_.get();
  job.StartTime = std::chrono::system_clock::now();
  return job;
}

void Database::CheckWriter() {
  // Takes one pending writer error, if there is one, and aborts with its text.
  if (auto error = errors_.TryReceive()) Fail(error->Text());
}

std::shared_ptr<providers::APIProvider> PaidPolygonProvider(const std::string& base_url) {
  providers::ProviderOptions options;
  options.base_url = base_url;
  return providers::InitPolygonProvider("test-polygon-key", "starter", options);
}

std::size_t FillTickers(Database& db, const std::shared_ptr<providers::APIProvider>& provider) {
  fetchers::FetchJobData job = db.Job(config::kTypeTickersList, config::JSONTickersListFetcherPG{});
  job.Provider = provider;
  base::WaitGroup wg;
  auto error = fetcherFor(job).FetchAndStore(job, fetchers::MakeWriterConsumerFactory(job, wg), wg);
  if (error) Fail(error->Text());
  // Waiting on the WaitGroup commits the ticker list before GetListOfJobs reads it back. The
  // number of stock-bar jobs it yields is the ticker count.
  wg.Wait();
  db.CheckWriter();
  fetchers::PolygonStockBar prototype;
  auto jobs = prototype.GetListOfJobs(*job.Ctx, *job.Storage);
  if (!jobs.ok()) Fail(jobs.error().Message());
  return jobs->size();
}

UpdateCount RunStockBarsUpdate(Database& db,
                               const std::shared_ptr<providers::APIProvider>& provider, double days,
                               bool store) {
  config::JSONStockBarsFetcherPG metadata;
  metadata.Interval = "1Min";
  // days becomes milliseconds: 2.5 days is 216,000,000 ms.
  metadata.Duration = config::DurationMS::FromMillis(static_cast<std::int64_t>(days * 86'400'000));
  fetchers::FetchJobData job = db.Job(config::kTypeStockBars, metadata);
  job.Provider = provider;
  base::WaitGroup wg;
  PageCounter counter;
  fetchers::GenericConsumerFactory factory =
      counter.Wrap(store ? fetchers::MakeWriterConsumerFactory(job, wg) : nullptr);
  auto error = fetcherFor(job).FetchAndStore(job, factory, wg);
  if (error) Fail(error->Text());
  wg.Wait();  // every queued page committed
  db.CheckWriter();
  return {counter.pages.load(), counter.rows.load()};
}

void AddToPages(std::vector<std::vector<BareBar>>& pages, BareBar bar) {
  // A new page starts when there is none yet, when the last page holds kPageRows rows, or when the
  // ticker changes. With room to spare, A, A, B becomes [A, A], [B]. No page is ever empty or
  // mixes tickers.
  if (pages.empty() || pages.back().size() == kPageRows ||
      pages.back().back().ticker != bar.ticker) {
    pages.emplace_back().reserve(kPageRows);
  }
  pages.back().push_back(std::move(bar));
}

std::int64_t RowCount(const std::vector<std::vector<BareBar>>& pages) {
  std::int64_t rows = 0;
  for (const auto& page : pages) rows += static_cast<std::int64_t>(page.size());
  return rows;
}

std::vector<storage::WriteRequest> WriteRequestsOf(const std::vector<std::vector<BareBar>>& pages) {
  const std::string table = fetchers::PolygonStockBar{}.TableName();
  std::vector<storage::WriteRequest> requests;
  for (const auto& page : pages) {
    std::vector<fetchers::PolygonStockBar> bars(page.size());
    // The ticker is taken from the page's first row, which is valid because AddToPages keeps each
    // page to one non-empty ticker.
    const fetchers::BarTicker ticker(page.front().ticker);
    for (std::size_t i = 0; i < page.size(); ++i) {
      fetchers::PolygonStockBar& bar = bars[i];
      bar.Ticker = ticker;
      bar.Timestamp = page[i].timestamp_ms;
      bar.Open = page[i].open;
      bar.High = page[i].high;
      bar.Low = page[i].low;
      bar.Close = page[i].close;
      bar.Volume = page[i].volume;
      bar.VWAP = page[i].vwap;
      bar.Transactions = page[i].transactions;
    }
    requests.push_back(storage::WriteRequest{
        storage::MakeRowList(std::move(bars)), table, {}, nullptr, "stockbarspolygon"});
  }
  return requests;
}

void WriteAll(Database& db, std::vector<storage::WriteRequest> requests) {
  for (storage::WriteRequest& request : requests) {
    // A failure to enqueue any request aborts the run.
    if (!db.Writer().Enqueue(std::move(request), *base::Context::Background()).ok()) {
      Fail("enqueue");
    }
  }
  db.Writer().Stop();  // drains the queue
  // Errors are checked only after the drain, so a failure in any page is seen.
  db.CheckWriter();
}

}  // namespace qv::bench
