// Ingest throughput of the stock-bars update: the service's own path (the "stockbars" fetcher
// type's FetchAndStore with the writer consumer and a started StorageManager) against a Polygon
// server at BASE_URL, 1-minute bars of every active common stock over DURATION_DAYS, into a fresh
// database. The reference list is filled first through the "tickerslist" fetcher (not timed).
//
// Usage: ingest_bench round BASE_URL FOLDER DURATION_DAYS
//          the update, then the same committed rows (read back, cut into the pages they came in)
//          through the StorageManager alone and through the bare upsert loop (the writer's
//          ceiling), each into another fresh database;
//        ingest_bench fetch-only BASE_URL FOLDER DURATION_DAYS
//          the same walks with pages decoded and dropped: what fetching alone reaches.
// Each prints one line per measured pass:
//   <what> tickers=<n> rows=<n> pages=<n> seconds=<wall> cpu_seconds=<process> rows_per_s=<wall>
#include <sqlite3.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bare_bar_upsert.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/wait_group.h"
#include "config/config.h"
#include "fetchers/engine/fetch_job.h"
#include "fetchers/engine/fetcher.h"
#include "fetchers/engine/writer_consumer.h"
#include "fetchers/kinds/fetcher_types.h"
#include "fetchers/kinds/polygon_bars.h"
#include "fetchers/kinds/polygon_reference_records.h"
#include "log/logger.h"
#include "providers/api_provider.h"
#include "storage/sqlite/sqlite_ddl.h"
#include "storage/sqlite/sqlite_storage.h"
#include "storage/storage.h"
#include "storage/storage_manager.h"

namespace {

namespace fetchers = qv::fetchers;
namespace storage = qv::storage;

constexpr std::size_t kPageRows = 50'000;  // the aggregates limit the fetch asks for

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "ingest_bench: %s\n", what.c_str());
  std::exit(1);
}

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Wall and process CPU time of one pass.
class PassClock {
 public:
  PassClock() : wall_(std::chrono::steady_clock::now()), cpu_(cpuSeconds()) {}
  void Print(const char* what, std::size_t tickers, std::int64_t rows, std::int64_t pages) const {
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count();
    std::printf(
        "%s tickers=%zu rows=%lld pages=%lld seconds=%.3f cpu_seconds=%.3f rows_per_s=%.0f\n", what,
        tickers, static_cast<long long>(rows), static_cast<long long>(pages), wall,
        cpuSeconds() - cpu_, static_cast<double>(rows) / wall);
    std::fflush(stdout);
  }

 private:
  std::chrono::steady_clock::time_point wall_;
  double cpu_;
};

void removeDatabase(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

// A started writer on a fresh database, stopped (after draining) when it goes away.
class Database {
 public:
  explicit Database(const std::string& path) {
    removeDatabase(path);
    auto opened = storage::SqliteStorage::Open(*qv::base::Context::Background(), path);
    if (!opened.ok()) fail(opened.error().Message());
    storage_ = std::move(*opened);
    manager_ = std::make_unique<storage::StorageManager>(*storage_, 10, errors_);
    manager_->Start();
  }
  ~Database() { manager_->Stop(); }

  fetchers::FetchJobData Job(std::string_view type, qv::config::FetcherMetadata metadata) {
    fetchers::FetchJobData job;
    job.Ctx = qv::base::Context::Background();
    job.FetcherCfg.Type = std::string(type);
    job.FetcherCfg.ProviderID = std::string(qv::config::kProviderPolygon);
    job.FetcherCfg.Metadata = std::move(metadata);
    job.UpdateReason = fetchers::UpdateReason::ConfigChanged;
    job.Storage = storage_.get();
    job.StorageManager = manager_.get();
    job.StartTime = std::chrono::system_clock::now();
    return job;
  }

  // Stops on the first error the writer reported.
  void CheckWriter() {
    if (auto error = errors_.TryReceive()) fail(error->Text());
  }
  storage::StorageManager& Writer() { return *manager_; }

 private:
  qv::base::Channel<storage::StorageError> errors_{100};
  std::unique_ptr<storage::Storage> storage_;
  std::unique_ptr<storage::StorageManager> manager_;
};

const fetchers::Fetcher& fetcherFor(const fetchers::FetchJobData& job) {
  const fetchers::Fetcher* fetcher = fetchers::FetcherForType(job.FetcherCfg.Type);
  if (fetcher == nullptr) fail("no fetcher type " + job.FetcherCfg.Type);
  return *fetcher;
}

// Fills "polygon_tickers" through the tickers update and returns how many are active.
std::size_t fillTickers(Database& db, const std::shared_ptr<qv::providers::APIProvider>& provider) {
  fetchers::FetchJobData job =
      db.Job(qv::config::kTypeTickersList, qv::config::JSONTickersListFetcherPG{});
  job.Provider = provider;
  qv::base::WaitGroup wg;
  auto error = fetcherFor(job).FetchAndStore(job, fetchers::MakeWriterConsumerFactory(job, wg), wg);
  if (error) fail(error->Text());
  wg.Wait();
  db.CheckWriter();
  fetchers::PolygonStockBar prototype;
  auto jobs = prototype.GetListOfJobs(*job.Ctx, *job.Storage);
  if (!jobs.ok()) fail(jobs.error().Message());
  return jobs->size();
}

// Counts the pages a factory's consumers are handed, then passes them on (or drops them).
struct PageCounter {
  std::atomic<std::int64_t> pages{0};
  std::atomic<std::int64_t> rows{0};

  fetchers::GenericConsumerFactory Wrap(fetchers::GenericConsumerFactory inner) {
    return [this, inner = std::move(inner)](const std::string& table) {
      fetchers::GenericPageConsumer consumer = inner ? inner(table) : nullptr;
      return [this, consumer](const qv::base::Context& ctx,
                              std::unique_ptr<storage::PersistableList> list)
                 -> std::optional<qv::errors::CustomError> {
        pages.fetch_add(1, std::memory_order_relaxed);
        rows.fetch_add(static_cast<std::int64_t>(list->size()), std::memory_order_relaxed);
        return consumer ? consumer(ctx, std::move(list)) : std::nullopt;
      };
    };
  }
};

std::int64_t countRows(const std::string& path) {
  sqlite3* db = nullptr;
  qv::bench::CheckSqlite(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db,
                         "open");
  sqlite3_stmt* stmt = nullptr;
  qv::bench::CheckSqlite(
      sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM polygon_stock_bars", -1, &stmt, nullptr), db,
      "count");
  qv::bench::CheckSqlite(sqlite3_step(stmt), db, "count");
  const std::int64_t rows = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// One bar as the bare loop binds it.
struct BareBar {
  std::string ticker;
  std::int64_t timestamp_ms = 0;
  double open = 0, high = 0, low = 0, close = 0, volume = 0, vwap = 0;
  std::int64_t transactions = 0;
};

// The committed bars, per ticker in time order, cut into pages of the size the walks fetched.
std::vector<std::vector<BareBar>> readPages(const std::string& path) {
  sqlite3* db = nullptr;
  qv::bench::CheckSqlite(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db,
                         "open");
  sqlite3_stmt* stmt = nullptr;
  qv::bench::CheckSqlite(
      sqlite3_prepare_v2(db,
                         "SELECT ticker, timestamp_ms, open, high, low, close, volume, vwap, "
                         "transactions FROM polygon_stock_bars ORDER BY ticker, timestamp_ms",
                         -1, &stmt, nullptr),
      db, "read");
  std::vector<std::vector<BareBar>> pages;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    BareBar bar;
    bar.ticker = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    bar.timestamp_ms = sqlite3_column_int64(stmt, 1);
    bar.open = sqlite3_column_double(stmt, 2);
    bar.high = sqlite3_column_double(stmt, 3);
    bar.low = sqlite3_column_double(stmt, 4);
    bar.close = sqlite3_column_double(stmt, 5);
    bar.volume = sqlite3_column_double(stmt, 6);
    bar.vwap = sqlite3_column_double(stmt, 7);
    bar.transactions = sqlite3_column_int64(stmt, 8);
    if (pages.empty() || pages.back().size() == kPageRows ||
        pages.back().back().ticker != bar.ticker) {
      pages.emplace_back().reserve(kPageRows);
    }
    pages.back().push_back(std::move(bar));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return pages;
}

// The same pages through a started StorageManager on a fresh database, copied into bar rows
// before the clock starts: what the writer alone takes for them.
void writerAlone(const std::vector<std::vector<BareBar>>& pages, const std::string& path,
                 std::size_t tickers, std::int64_t rows) {
  std::vector<std::unique_ptr<storage::PersistableList>> lists;
  for (const auto& page : pages) {
    std::vector<fetchers::PolygonStockBar> bars(page.size());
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
    lists.push_back(storage::MakeRowList(std::move(bars)));
  }
  const std::string table = fetchers::PolygonStockBar{}.TableName();
  Database db(path);
  const PassClock clock;
  for (auto& list : lists) {
    storage::WriteRequest request{std::move(list), table, {}, nullptr, "stockbarspolygon"};
    if (!db.Writer().Enqueue(std::move(request), *qv::base::Context::Background()).ok()) {
      fail("enqueue");
    }
  }
  db.Writer().Stop();  // drains the queue
  clock.Print("writer", tickers, rows, static_cast<std::int64_t>(pages.size()));
  db.CheckWriter();
}

// The committed rows of `source` through the writer alone and through the bare loop.
void ceilings(const std::string& source, const std::filesystem::path& folder, std::size_t tickers) {
  const std::vector<std::vector<BareBar>> pages = readPages(source);
  std::int64_t rows = 0;
  for (const auto& page : pages) rows += static_cast<std::int64_t>(page.size());
  const std::string writer_path = (folder / "ingest_bench_writer.db").string();
  writerAlone(pages, writer_path, tickers, rows);
  removeDatabase(writer_path);

  const std::string path = (folder / "ingest_bench_bare.db").string();
  removeDatabase(path);
  sqlite3* db =
      qv::bench::OpenBareDatabase(path, storage::SqliteCreateTableSql(fetchers::PolygonStockBar{}));
  const PassClock clock;
  qv::bench::UpsertBare(db, "polygon_stock_bars", pages);
  clock.Print("bare", tickers, rows, static_cast<std::int64_t>(pages.size()));
  sqlite3_close(db);
  removeDatabase(path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: ingest_bench round|fetch-only BASE_URL FOLDER DURATION_DAYS\n");
    return 2;
  }
  const std::string mode = argv[1];
  const bool store = mode == "round";
  if (!store && mode != "fetch-only") fail("unknown mode " + mode);
  const std::filesystem::path folder = argv[3];
  const double days = std::atof(argv[4]);
  qv::log::SetLevel(qv::log::kError);

  qv::providers::ProviderOptions options;
  options.base_url = argv[2];
  // A paid plan: the stocks lane starts at 50 ms between requests and narrows to 10 ms.
  auto provider = qv::providers::InitPolygonProvider("test-polygon-key", "starter", options);

  const std::string ingest_db = (folder / "ingest_bench.db").string();
  std::size_t tickers = 0;
  {
    Database db(ingest_db);
    tickers = fillTickers(db, provider);

    qv::config::JSONStockBarsFetcherPG metadata;
    metadata.Interval = "1Min";
    metadata.Duration =
        qv::config::DurationMS::FromMillis(static_cast<std::int64_t>(days * 86'400'000));
    fetchers::FetchJobData job = db.Job(qv::config::kTypeStockBars, metadata);
    job.Provider = provider;
    qv::base::WaitGroup wg;
    PageCounter counter;
    fetchers::GenericConsumerFactory factory =
        counter.Wrap(store ? fetchers::MakeWriterConsumerFactory(job, wg) : nullptr);

    const PassClock clock;
    auto error = fetcherFor(job).FetchAndStore(job, factory, wg);
    if (error) fail(error->Text());
    wg.Wait();  // every queued page committed
    db.CheckWriter();
    if (store) {
      clock.Print("ingest", tickers, countRows(ingest_db), counter.pages.load());
    } else {
      clock.Print("fetch", tickers, counter.rows.load(), counter.pages.load());
    }
  }
  if (store) ceilings(ingest_db, folder, tickers);
  removeDatabase(ingest_db);
  return 0;
}
