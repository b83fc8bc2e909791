// Upsert throughput of the StorageManager against a bare SQLite loop on the same schema and
// settings: 500 tickers x 10,000 bars of 9 columns, in requests of 50,000 rows, first into an
// empty table (fresh) and then again with changed values (conflict). Runs alternate between the
// two writers; medians are reported.
// Usage: storage_writer_bench [runs] [folder for the files] [both|writer|bare] [tickers]
// (one side only with writer or bare; fewer tickers than 500 for a shorter run)
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bare_bar_upsert.h"
#include "base/channel.h"
#include "base/context.h"
#include "log/logger.h"
#include "storage/sqlite/sqlite_storage.h"
#include "storage/storage.h"
#include "storage/storage_manager.h"

namespace {

using qv::storage::ValueSink;

constexpr int kDefaultTickers = 500;
constexpr int kBarsPerTicker = 10'000;
constexpr int kRowsPerRequest = 50'000;
int tickers = kDefaultTickers;  // set once by main before anything runs

std::int64_t totalRows() {
  return static_cast<std::int64_t>(tickers) * kBarsPerTicker;
}

struct BenchBar final : qv::storage::Persistable {
  std::string ticker;
  std::int64_t timestamp_ms = 0;
  double open = 0, high = 0, low = 0, close = 0, volume = 0, vwap = 0;
  std::int64_t transactions = 0;

  const std::vector<std::string>& ColumnNames() const override {
    static const std::vector<std::string> kColumns{
        "ticker", "timestamp_ms", "open", "high", "low", "close", "volume", "vwap", "transactions"};
    return kColumns;
  }
  const std::vector<std::string>& ConflictPK() const override {
    static const std::vector<std::string> kConflict{"ticker", "timestamp_ms"};
    return kConflict;
  }
  std::string CreateTableSQL() const override { return kCreateTable; }
  std::string TableName() const override { return "bench_bars"; }
  void Values(ValueSink& out) const override {
    out.AddAll(ticker, timestamp_ms, open, high, low, close, volume, vwap, transactions);
  }

  static constexpr const char* kCreateTable =
      "CREATE TABLE IF NOT EXISTS bench_bars (ticker TEXT NOT NULL, timestamp_ms INTEGER NOT NULL, "
      "open REAL, "
      "high REAL, low REAL, close REAL, volume REAL, vwap REAL, transactions INTEGER, "
      "PRIMARY KEY (ticker, timestamp_ms))";
};

using Request = std::vector<BenchBar>;

// The whole data set as requests; `shift` changes every non-key value (for the conflict pass).
std::vector<Request> makeRequests(double shift) {
  std::vector<Request> requests;
  Request current;
  current.reserve(kRowsPerRequest);
  for (int t = 0; t < tickers; ++t) {
    const std::string ticker = "TCK" + std::to_string(t);
    for (int b = 0; b < kBarsPerTicker; ++b) {
      BenchBar bar;
      bar.ticker = ticker;
      bar.timestamp_ms = 1'600'000'000'000 + static_cast<std::int64_t>(b) * 60'000;
      bar.open = 100.0 + b * 0.01 + shift;
      bar.high = bar.open + 0.5;
      bar.low = bar.open - 0.5;
      bar.close = bar.open + 0.1;
      bar.volume = 1000.0 + b + shift;
      bar.vwap = bar.open + 0.05;
      bar.transactions = b + static_cast<std::int64_t>(shift);
      current.push_back(std::move(bar));
      if (static_cast<int>(current.size()) == kRowsPerRequest) {
        requests.push_back(std::move(current));
        current = Request();
        current.reserve(kRowsPerRequest);
      }
    }
  }
  if (!current.empty()) requests.push_back(std::move(current));
  return requests;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// CPU seconds of the whole process (all threads, user and system). On a machine shared with other
// work, rows per CPU second vary far less than rows per wall second.
double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Rows per second of one pass, by the wall clock and by CPU time.
struct Rate {
  double wall = 0;
  double cpu = 0;
};

class RateClock {
 public:
  RateClock() : wall_(std::chrono::steady_clock::now()), cpu_(cpuSeconds()) {}
  Rate Stop() const {
    const double rows = static_cast<double>(totalRows());
    return {rows / seconds(std::chrono::steady_clock::now() - wall_), rows / (cpuSeconds() - cpu_)};
  }

 private:
  std::chrono::steady_clock::time_point wall_;
  double cpu_;
};

void removeDatabase(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

// ---- The writer under test ---------------------------------------------------------------------

Rate runWriter(qv::storage::Storage& storage, const std::vector<Request>& requests) {
  // Copies are made before the clock starts: the writer owns and frees what it is given.
  std::vector<std::unique_ptr<qv::storage::PersistableList>> lists;
  for (const Request& request : requests) lists.push_back(qv::storage::MakeRowList(request));

  qv::base::Channel<qv::storage::StorageError> errors(100);
  qv::storage::StorageManager manager(storage, 10, errors);
  manager.Start();
  const RateClock clock;
  for (auto& list : lists) {
    qv::storage::WriteRequest request{std::move(list), "bench_bars", {}, nullptr, "bench"};
    if (!manager.Enqueue(std::move(request), *qv::base::Context::Background()).ok()) std::abort();
  }
  manager.Stop();
  const Rate rate = clock.Stop();
  if (auto error = errors.TryReceive()) {
    std::fprintf(stderr, "%s\n", error->Text().c_str());
    std::exit(1);
  }
  return rate;
}

// ---- The ceiling: a bare C loop ---------------------------------------------------------------

Rate runBare(sqlite3* db, const std::vector<Request>& requests) {
  const RateClock clock;
  qv::bench::UpsertBare(db, "bench_bars", requests);
  return clock.Stop();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The rates of one writer and path over all runs.
struct Series {
  std::vector<double> wall;
  std::vector<double> cpu;
  void Add(Rate rate) {
    wall.push_back(rate.wall);
    cpu.push_back(rate.cpu);
  }
};

void printRun(int run, const char* who, const Series& fresh, const Series& conflict) {
  std::printf(
      "run %d %-6s fresh %.0f rows/s (%.0f per cpu s), conflict %.0f rows/s (%.0f per cpu s)\n",
      run, who, fresh.wall.back(), fresh.cpu.back(), conflict.wall.back(), conflict.cpu.back());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::filesystem::path folder = argc > 2 ? argv[2] : std::filesystem::temp_directory_path();
  const std::string writer_db = (folder / "writer_bench_storage.db").string();
  const std::string bare_db = (folder / "writer_bench_bare.db").string();
  const std::string only = argc > 3 && std::string(argv[3]) != "both" ? argv[3] : "";
  if (argc > 4) tickers = std::max(1, std::atoi(argv[4]));
  qv::log::SetLevel(qv::log::kError);

  std::printf("preparing %lld rows in requests of %d...\n", static_cast<long long>(totalRows()),
              kRowsPerRequest);
  const std::vector<Request> fresh = makeRequests(0.0);
  const std::vector<Request> changed = makeRequests(1.0);

  Series writer_fresh, writer_conflict, bare_fresh, bare_conflict;
  auto writer = [&](int run) {
    removeDatabase(writer_db);
    auto storage = qv::storage::SqliteStorage::Open(*qv::base::Context::Background(), writer_db);
    if (!storage.ok()) {
      std::fprintf(stderr, "%s\n", storage.error().Message().c_str());
      std::exit(1);
    }
    writer_fresh.Add(runWriter(**storage, fresh));
    writer_conflict.Add(runWriter(**storage, changed));
    printRun(run, "writer", writer_fresh, writer_conflict);
  };
  auto bare = [&](int run) {
    removeDatabase(bare_db);
    sqlite3* db = qv::bench::OpenBareDatabase(bare_db, BenchBar::kCreateTable);
    bare_fresh.Add(runBare(db, fresh));
    bare_conflict.Add(runBare(db, changed));
    sqlite3_close(db);
    printRun(run, "bare", bare_fresh, bare_conflict);
  };
  for (int run = 1; run <= runs; ++run) {
    // Alternate which goes first, so that neither always meets the same machine state.
    if (only == "writer") {
      writer(run);
    } else if (only == "bare") {
      bare(run);
    } else if (run % 2 == 1) {
      writer(run);
      bare(run);
    } else {
      bare(run);
      writer(run);
    }
  }
  removeDatabase(writer_db);
  removeDatabase(bare_db);
  if (!only.empty()) return 0;

  // Each round's writer against the same round's bare loop: the spread over rounds shows how much
  // the machine moved while they ran.
  auto spread = [](const char* label, const std::vector<double>& writer,
                   const std::vector<double>& bare) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < writer.size() && i < bare.size(); ++i)
      ratios.push_back(writer[i] / bare[i]);
    std::sort(ratios.begin(), ratios.end());
    std::printf("round ratios %-14s min %.3f median %.3f max %.3f\n", label, ratios.front(),
                median(ratios), ratios.back());
  };
  spread("fresh wall", writer_fresh.wall, bare_fresh.wall);
  spread("fresh cpu", writer_fresh.cpu, bare_fresh.cpu);
  spread("conflict wall", writer_conflict.wall, bare_conflict.wall);
  spread("conflict cpu", writer_conflict.cpu, bare_conflict.cpu);

  const double wf = median(writer_fresh.wall), wc = median(writer_conflict.wall);
  const double bf = median(bare_fresh.wall), bc = median(bare_conflict.wall);
  std::printf("median writer: fresh %.0f rows/s, conflict %.0f rows/s\n", wf, wc);
  std::printf("median bare:   fresh %.0f rows/s, conflict %.0f rows/s\n", bf, bc);
  std::printf("per cpu second: writer_vs_bare fresh=%.3f conflict=%.3f\n",
              median(writer_fresh.cpu) / median(bare_fresh.cpu),
              median(writer_conflict.cpu) / median(bare_conflict.cpu));
  std::printf("writer_vs_bare fresh=%.3f conflict=%.3f\n", wf / bf, wc / bc);
  return 0;
}
