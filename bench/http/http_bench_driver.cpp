// The HTTP benchmark's helper program (bench/http.sh runs it):
//   http_bench_driver make-db DATABASE ROWS TICKERS
//     creates the stock-bars table with the service's own schema and fills it with ROWS minute
//     bars spread over TICKERS tickers ("T0", "T1", ...), each series ROWS / TICKERS bars long
//     and ending at the same minute; prints "<first timestamp_ms> <last timestamp_ms>".
//   http_bench_driver library csv|json DATABASE SQL
//     runs SQL once through the export library's streaming entry point with a writer that
//     discards, as the service does for "/query"; prints "<seconds> <bytes> <CPU seconds>".
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "export/qv_export.h"
#include "fetchers/kinds/polygon_bars.h"
#include "storage/sqlite/sqlite_ddl.h"

namespace {

constexpr std::int64_t kFirstBarMs = 1'700'000'000'000;
constexpr std::int64_t kMinuteMs = 60'000;

bool exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), error != nullptr ? error : "?");
    sqlite3_free(error);
    return false;
  }
  return true;
}

// Deterministic prices, so that every run measures the same bytes.
class Random {
 public:
  std::uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  double Between(double low, double high) {
    return low + (high - low) * static_cast<double>(Next() >> 11) / 9007199254740992.0;
  }

 private:
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

double cents(double value) {
  return static_cast<double>(static_cast<std::int64_t>(value * 100 + 0.5)) / 100;
}

int makeDatabase(const char* path, long long rows, long long tickers) {
  if (rows <= 0 || tickers <= 0 || rows % tickers != 0) {
    std::fprintf(stderr, "ROWS must be a positive multiple of TICKERS\n");
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(path, &db) != SQLITE_OK) {
    std::fprintf(stderr, "open %s: %s\n", path, sqlite3_errmsg(db));
    return 1;
  }
  const std::string table = qv::fetchers::PolygonStockBar().TableName();
  if (!exec(db, "PRAGMA journal_mode=WAL") || !exec(db, "PRAGMA synchronous=OFF") ||
      !exec(db, "DROP TABLE IF EXISTS " + table) ||
      !exec(db, qv::storage::SqliteCreateTableSql(qv::fetchers::PolygonStockBar())) ||
      !exec(db, "BEGIN")) {
    return 1;
  }
  sqlite3_stmt* insert = nullptr;
  const std::string sql = "INSERT INTO " + table +
                          " (ticker, timestamp_ms, open, high, low, close, volume, vwap, "
                          "transactions) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  Random random;
  const long long per_ticker = rows / tickers;
  // Series by series, as the service's per-ticker jobs store them.
  for (long long t = 0; t < tickers; ++t) {
    const std::string ticker = "T" + std::to_string(t);
    double price = random.Between(10, 3000);
    for (long long i = 0; i < per_ticker; ++i) {
      const double open = cents(price);
      price = std::max(1.0, price * random.Between(0.995, 1.005));
      const double close = cents(price);
      const double high = cents(std::max(open, close) * random.Between(1.0, 1.004));
      const double low = cents(std::min(open, close) * random.Between(0.996, 1.0));
      // Mostly whole volumes, now and then a fractional one, as the provider sends them.
      double volume = static_cast<double>(random.Next() % 10'000'000);
      if (i % 10 == 0) volume += 0.25;
      const double vwap =
          static_cast<double>(static_cast<std::int64_t>((open + close) / 2 * 10000 + 0.5)) / 10000;
      sqlite3_bind_text(insert, 1, ticker.data(), static_cast<int>(ticker.size()), SQLITE_STATIC);
      sqlite3_bind_int64(insert, 2, kFirstBarMs + i * kMinuteMs);
      sqlite3_bind_double(insert, 3, open);
      sqlite3_bind_double(insert, 4, high);
      sqlite3_bind_double(insert, 5, low);
      sqlite3_bind_double(insert, 6, close);
      sqlite3_bind_double(insert, 7, volume);
      sqlite3_bind_double(insert, 8, vwap);
      sqlite3_bind_int64(insert, 9, static_cast<std::int64_t>(random.Next() % 5000));
      if (sqlite3_step(insert) != SQLITE_DONE) {
        std::fprintf(stderr, "insert: %s\n", sqlite3_errmsg(db));
        return 1;
      }
      sqlite3_reset(insert);
    }
  }
  sqlite3_finalize(insert);
  if (!exec(db, "COMMIT") || !exec(db, "PRAGMA wal_checkpoint(TRUNCATE)")) return 1;
  sqlite3_close(db);
  std::printf("%lld %lld\n", static_cast<long long>(kFirstBarMs),
              static_cast<long long>(kFirstBarMs + (per_ticker - 1) * kMinuteMs));
  return 0;
}

// User and system time of this process.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int discard(void* bytes, const unsigned char*, size_t len) {
  *static_cast<size_t*>(bytes) += len;
  return 0;
}

int runLibrary(const char* format, const char* path, const char* sql) {
  const bool csv = std::strcmp(format, "csv") == 0;
  if (!csv && std::strcmp(format, "json") != 0) {
    std::fprintf(stderr, "format must be csv or json\n");
    return 2;
  }
  size_t counted = 0;
  size_t written = 0;
  char* error = nullptr;
  const double cpu_before = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  const int rc = csv ? qv_sqlite_csv_stream(path, sql, 1, nullptr, 0, nullptr, discard, &counted,
                                            &written, &error)
                     : qv_sqlite_json_stream(path, sql, nullptr, 0, nullptr, discard, &counted,
                                             &written, &error);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (rc != QV_OK) {
    std::fprintf(stderr, "export failed (%d): %s\n", rc, error != nullptr ? error : "");
    qv_sqlite_csv_free(error);
    return 1;
  }
  std::printf("%.6f %zu %.3f\n", elapsed.count(), counted, cpuSeconds() - cpu_before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "make-db") == 0) {
    return makeDatabase(argv[2], std::atoll(argv[3]), std::atoll(argv[4]));
  }
  if (argc == 5 && std::strcmp(argv[1], "library") == 0) {
    return runLibrary(argv[2], argv[3], argv[4]);
  }
  std::fprintf(stderr, "usage: %s make-db DATABASE ROWS TICKERS | library csv|json DATABASE SQL\n",
               argv[0]);
  return 2;
}
