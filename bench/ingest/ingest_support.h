// What the ingest benchmark's passes share, whichever engine they store into: the pass clock,
// a started writer over a storage, the timed stock-bars update and the bars as the bare loops
// take them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "config/config.h"
#include "fetchers/engine/fetch_job.h"
#include "providers/api_provider.h"
#include "storage/storage.h"
#include "storage/storage_manager.h"

namespace qv::bench {

// The aggregates limit the fetch asks for: a page holds at most this many bars.
inline constexpr std::size_t kPageRows = 50'000;

// Prints "ingest_bench: <what>" and ends the process with status 1.
[[noreturn]] void Fail(const std::string& what);

// Wall and process CPU time of one pass.
class PassClock {
 public:
  PassClock();
  // Prints "<what> tickers=<n> rows=<n> pages=<n> seconds=<wall> cpu_seconds=<process>
  // rows_per_s=<wall>" and flushes it.
  void Print(const char* what, std::size_t tickers, std::int64_t rows, std::int64_t pages) const;

 private:
  std::chrono::steady_clock::time_point wall_;
  double cpu_;
};

// A started writer on `storage`, stopped (after draining) when it goes away, before the storage
// closes.
class Database {
 public:
  explicit Database(std::unique_ptr<storage::Storage> storage);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // A job of `type` on the Polygon provider, updated for a changed configuration.
  fetchers::FetchJobData Job(std::string_view type, config::FetcherMetadata metadata);
  // Stops the process on the first error the writer reported.
  void CheckWriter();
  storage::StorageManager& Writer() { return *manager_; }

 private:
  base::Channel<storage::StorageError> errors_{100};
  std::unique_ptr<storage::Storage> storage_;
  std::unique_ptr<storage::StorageManager> manager_;
};

// A Polygon provider on a paid plan ("starter": the stocks lane starts at 50 ms between requests
// and narrows to 10 ms) at `base_url`.
std::shared_ptr<providers::APIProvider> PaidPolygonProvider(const std::string& base_url);

// Fills "polygon_tickers" through the tickers update (not timed) and returns how many stocks get
// a bars job.
std::size_t FillTickers(Database& db, const std::shared_ptr<providers::APIProvider>& provider);

// What one timed update passed to its consumers.
struct UpdateCount {
  std::int64_t pages = 0;
  std::int64_t rows = 0;
};

// The "stockbars" update of 1-minute bars over `days` days, timed by `clock`'s owner: every page
// through the writer when `store`, else decoded and dropped. Returns once every queued page is
// committed; stops the process on any error.
UpdateCount RunStockBarsUpdate(Database& db,
                               const std::shared_ptr<providers::APIProvider>& provider, double days,
                               bool store);

// One bar as the bare loops take it.
struct BareBar {
  std::string ticker;
  std::int64_t timestamp_ms = 0;
  double open = 0, high = 0, low = 0, close = 0, volume = 0, vwap = 0;
  std::int64_t transactions = 0;
};

// Appends `bar` to `pages`: per ticker in time order, cut into pages of the size the walks
// fetched.
void AddToPages(std::vector<std::vector<BareBar>>& pages, BareBar bar);

std::int64_t RowCount(const std::vector<std::vector<BareBar>>& pages);

// The pages as write requests of stock-bar rows (built before a clock starts).
std::vector<storage::WriteRequest> WriteRequestsOf(const std::vector<std::vector<BareBar>>& pages);

// Every request through the started writer of `db`, drained: what the writer alone takes.
void WriteAll(Database& db, std::vector<storage::WriteRequest> requests);

}  // namespace qv::bench
