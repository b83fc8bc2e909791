// An index build over a large table while the writer keeps ingesting into another one: writes that
// meet the build wait their turn instead of failing after SQLite's busy timeout. Fills a table of
// `rows` bars (10,000 tickers), starts an ingest of 1,000-row requests through the StorageManager,
// then builds an index on that table's close prices (EnsureIndexesMatch, as a configuration change
// does) and lets the ingest run a second past the build.
// Usage: storage_index_beside_ingest_bench [rows (30,000,000)] [folder for the file]
// Ends with "index_beside_ingest rows=<n> build_s=<x> writes=<n> failed_writes=<n>
// longest_write_s=<x>".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/wait_group.h"
#include "log/logger.h"
#include "storage/sqlite/sqlite_storage.h"
#include "storage/storage.h"
#include "storage/storage_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

// Rows per INSERT statement in fill: 30,000,000 rows take 30 statements, and 2,500,000 take three
// (the last one holding 500,000).
constexpr std::int64_t kFillChunk = 1'000'000;
// Each ticker gets rows / kTickers consecutive bars: 30,000,000 rows give 3,000 bars per ticker.
constexpr std::int64_t kTickers = 10'000;
constexpr int kIngestRows = 1'000;
// Each ingest request carries 1,000 rows, and the ingest thread sleeps this long after each one
// completes.
constexpr auto kIngestPause = std::chrono::milliseconds(20);

// A row of the small table the ingest writes into, keyed on ticker and timestamp_ms.
struct IngestBar final : qv::storage::Persistable {
  std::string ticker;
  std::int64_t timestamp_ms = 0;
  double close = 0;

  const std::vector<std::string>& ColumnNames() const override {
    static const std::vector<std::string> kColumns{"ticker", "timestamp_ms", "close"};
    return kColumns;
  }
  const std::vector<std::string>& ConflictPK() const override {
    static const std::vector<std::string> kConflict{"ticker", "timestamp_ms"};
    return kConflict;
  }
  std::string CreateTableSQL() const override {
    return "CREATE TABLE IF NOT EXISTS ingest_bars (ticker TEXT NOT NULL, timestamp_ms INTEGER NOT "
           "NULL, close REAL, PRIMARY KEY (ticker, timestamp_ms))";
  }
  std::string TableName() const override { return "ingest_bars"; }
  void Values(qv::storage::ValueSink& out) const override {
    out.AddAll(ticker, timestamp_ms, close);
  }
};

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void require(const qv::base::Result<void>& done, const char* what) {
  if (done.ok()) return;
  std::fprintf(stderr, "%s: %s\n", what, done.error().Message().c_str());
  std::exit(1);
}

// The large table, filled in transactions of a million rows.
void fill(qv::storage::Storage& storage, std::int64_t rows) {
  const qv::base::Context& bg = *qv::base::Context::Background();
  require(storage.Exec(bg,
                       "CREATE TABLE big_bars (ticker TEXT NOT NULL, timestamp_ms INTEGER NOT "
                       "NULL, open REAL, high REAL, low REAL, close REAL, volume REAL, PRIMARY KEY "
                       "(ticker, timestamp_ms))"),
          "create big_bars");
  // Kept at 1 or more so that the SQL never divides by zero: with 5,000 rows, per_ticker is 1 and
  // every row gets its own ticker, T00000 to T04999.
  const std::string per_ticker = std::to_string(std::max<std::int64_t>(1, rows / kTickers));
  for (std::int64_t from = 0; from < rows; from += kFillChunk) {
    // Caps the last chunk at rows; the recursive CTE then produces n from `from` through to - 1
    // inclusive.
    const std::int64_t to = std::min(rows, from + kFillChunk);
    // In key order (ticker, then time), so the primary key grows at its end.
    require(
        storage.Exec(bg, "INSERT INTO big_bars SELECT printf('T%05d', n / " + per_ticker +
                             "), 1600000000000 + (n % " + per_ticker +
                             ") * 60000, 100 + (n % 997) * 0.01, 101 + (n % 991) * 0.01, "
                             "99 + (n % 983) * 0.01, 100 + (n % 977) * 0.01, n % 100000 FROM "
                             "(WITH RECURSIVE c(n) AS (SELECT " +
                             std::to_string(from) + " UNION ALL SELECT n + 1 FROM c WHERE n < " +
                             std::to_string(to - 1) + ") SELECT n FROM c)"),
        "fill big_bars");
    std::printf("\rfilled %lld rows", static_cast<long long>(to));
    std::fflush(stdout);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  // A missing or non-numeric argument makes atoll return 0, which is raised to 1 row.
  const std::int64_t rows = argc > 1 ? std::max(1LL, std::atoll(argv[1])) : 30'000'000;
  const std::filesystem::path folder = argc > 2 ? argv[2] : std::filesystem::temp_directory_path();
  const std::string file = (folder / "index_beside_ingest_bench.db").string();
  // Deletes any leftover database file along with its WAL and shared-memory files, so every run
  // starts from an empty database; a missing file is not an error for std::filesystem::remove.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file + suffix);
  qv::log::SetLevel(qv::log::kError);

  auto storage = qv::storage::SqliteStorage::Open(*qv::base::Context::Background(), file);
  if (!storage.ok()) {
    std::fprintf(stderr, "%s\n", storage.error().Message().c_str());
    return 1;
  }
  fill(**storage, rows);

  // Writes that fail are reported on this channel. It is only read after the manager stops, so
  // failures beyond its 1,000 slots may not all be counted.
  qv::base::Channel<qv::storage::StorageError> errors(1000);
  qv::storage::StorageManager manager(**storage, 10, errors);
  manager.Start();
  std::atomic<bool> stop{false};
  std::int64_t writes = 0;
  Clock::duration longest{};
  // writes and longest are touched only by this thread and read after join, so they need no
  // atomics.
  std::thread ingest([&] {
    for (std::int64_t batch = 0; !stop.load(); ++batch) {
      std::vector<IngestBar> bars(kIngestRows);
      for (int i = 0; i < kIngestRows; ++i) {
        bars[static_cast<std::size_t>(i)].ticker = "I" + std::to_string(i % 100);
        // batch * 1,000 + i never repeats across batches (batch 2, i = 5 gives 2005), so every
        // request inserts new keys instead of meeting conflicts.
        bars[static_cast<std::size_t>(i)].timestamp_ms = batch * kIngestRows + i;
        bars[static_cast<std::size_t>(i)].close = static_cast<double>(i);
      }
      qv::base::WaitGroup written;
      // Timed from just before Enqueue until written.Wait returns, so time spent queued behind the
      // index build counts toward longest.
      const Clock::time_point sent = Clock::now();
      qv::storage::WriteRequest request{
          qv::storage::MakeRowList(std::move(bars)), "ingest_bars", {}, &written, "ingest"};
      // If Enqueue fails, the ingest stops sending requests.
      if (!manager.Enqueue(std::move(request), *qv::base::Context::Background()).ok()) break;
      written.Wait();
      longest = std::max(longest, Clock::now() - sent);
      ++writes;
      std::this_thread::sleep_for(kIngestPause);
    }
  });

  // Lets the ingest settle into a steady pace before the build starts.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("building an index over %lld rows beside the ingest...\n",
              static_cast<long long>(rows));
  const Clock::time_point build_start = Clock::now();
  // Builds a single index on close; the two callbacks do nothing here.
  require((*storage)->EnsureIndexesMatch(
              *qv::base::Context::Background(), "big_bars", {{"close"}}, [] {}, [] {}),
          "index build");
  const double build_s = seconds(Clock::now() - build_start);
  // Keeps the ingest running for another second, so writes that were held up by the build complete
  // and are measured.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop.store(true);
  ingest.join();
  // Stopped only after the ingest thread has joined, so no request arrives after Stop.
  manager.Stop();

  std::int64_t failed = 0;
  // Drains the channel: the first error is printed and every received error is counted.
  while (auto error = errors.TryReceive()) {
    if (failed++ == 0) std::fprintf(stderr, "first failed write: %s\n", error->Text().c_str());
  }
  std::printf(
      "index_beside_ingest rows=%lld build_s=%.1f writes=%lld failed_writes=%lld "
      "longest_write_s=%.1f\n",
      static_cast<long long>(rows), build_s, static_cast<long long>(writes),
      static_cast<long long>(failed), seconds(longest));
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file + suffix);
  // A non-zero exit status means at least one write failed.
  return failed == 0 ? 0 : 1;
}
