// The coverage report's pass over a bars table against the SQL that would find the same pairs
// with a window function. Fills a table shaped like the Polygon bars tables with minute bars of
// `tickers` stocks over `days` calendar days as the markets trade them (every regular-session
// minute, 60 % of the pre-market and after-hours minutes, so every night and most extended-hours
// stretches are pairs to measure), then times, best of three each:
//   scan      ScanSeries with the endpoint's collector: every pair measured under the NYSE
//             calendar, the 5 largest holes kept per ticker (what GET /coverage does, less HTTP);
//   ordered   the same ordered walk of the key with nothing done per row (the floor);
//   lag       SELECT ... LAG(timestamp_ms) OVER (PARTITION BY ticker ORDER BY timestamp_ms) with
//             the same distance filter, stepped to its end (the pairs only, no measuring).
// Usage: storage_coverage_scan_bench [tickers (20)] [days (120)] [folder for the file]
// Ends with "coverage_scan rows=<n> pairs=<n> scan_rows_per_s=<x> ordered_rows_per_s=<x>
// lag_rows_per_s=<x>".
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/context.h"
#include "calendar/civil_date.h"
#include "calendar/gap_measure.h"
#include "calendar/new_york_clock.h"
#include "calendar/nyse_calendar.h"
#include "server/endpoints/coverage_report.h"
#include "storage/coverage_scan.h"
#include "storage/sqlite/connection.h"

namespace {

namespace calendar = qv::calendar;

constexpr const char* kCreateTable =
    "CREATE TABLE bars (id INTEGER PRIMARY KEY, ticker TEXT NOT NULL, timestamp_ms INTEGER NOT "
    "NULL, open REAL NOT NULL, high REAL NOT NULL, low REAL NOT NULL, close REAL NOT NULL, volume "
    "REAL NOT NULL, vwap REAL, transactions INTEGER, UNIQUE (ticker, timestamp_ms))";

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// A repeatable draw in [0, 1) for a ticker's minute.
double draw(int ticker, std::int64_t minute) {
  std::uint64_t x = static_cast<std::uint64_t>(minute) * 0x9E3779B97F4A7C15ULL + ticker;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 29;
  return static_cast<double>(x >> 11) / static_cast<double>(1ULL << 53);
}

std::int64_t fill(const std::string& path, int tickers, int days) {
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
  check(sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF;", nullptr, nullptr,
                     nullptr),
        db, "pragmas");
  check(sqlite3_exec(db, kCreateTable, nullptr, nullptr, nullptr), db, "create");
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO bars (ticker, timestamp_ms, open, high, low, close, "
                           "volume) VALUES (?, ?, 1, 1, 1, 1, 1)",
                           -1, &insert, nullptr),
        db, "prepare");
  std::int64_t rows = 0;
  const std::int64_t today =
      calendar::NewYorkLocalDay(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  for (int t = 0; t < tickers; ++t) {
    const std::string ticker = "T" + std::to_string(t);
    for (std::int64_t day = today - days; day < today; ++day) {
      if (!calendar::IsNyseTradingDay(day)) continue;
      const std::int64_t open =
          calendar::NewYorkLocalToUtc(day * calendar::kDayMs + calendar::kNyseOpenMs);
      const std::int64_t close =
          calendar::NewYorkLocalToUtc(day * calendar::kDayMs + calendar::kNyseCloseMs);
      const std::int64_t first =
          calendar::NewYorkLocalToUtc(day * calendar::kDayMs + 4 * calendar::kHourMs);
      const std::int64_t last =
          calendar::NewYorkLocalToUtc(day * calendar::kDayMs + 20 * calendar::kHourMs);
      for (std::int64_t ms = first; ms < last; ms += calendar::kMinuteMs) {
        const bool regular = ms >= open && ms < close;
        if (!regular && draw(t, ms / calendar::kMinuteMs) >= 0.6) continue;
        sqlite3_bind_text(insert, 1, ticker.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 2, ms);
        check(sqlite3_step(insert), db, "insert");
        sqlite3_reset(insert);
        ++rows;
      }
    }
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
  return rows;
}

template <class F>
double bestSeconds(F run) {
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Steps `sql` to its end; the rows it gave.
std::int64_t stepAll(qv::storage::Connection& conn, const std::string& sql) {
  auto statement = conn.Prepare(sql);
  if (!statement.ok()) {
    std::fprintf(stderr, "%s\n", statement.error().Message().c_str());
    std::exit(1);
  }
  std::int64_t rows = 0;
  for (;;) {
    auto row = statement->Step();
    if (!row.ok() || !*row) break;
    ++rows;
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const int tickers = argc > 1 ? std::atoi(argv[1]) : 20;
  const int days = argc > 2 ? std::atoi(argv[2]) : 120;
  const std::filesystem::path folder =
      argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::temp_directory_path();
  const std::string path = (folder / "coverage_scan_bench.db").string();
  std::filesystem::remove(path);
  const std::int64_t rows = fill(path, tickers, days);

  auto opened = qv::storage::Connection::OpenReadOnly(path, 5000);
  if (!opened.ok()) return 1;
  qv::storage::Connection& conn = **opened;
  const auto& ctx = *qv::base::Context::Background();
  const calendar::GapMeasure measure({calendar::MarketCalendar::kNyse, calendar::BarPeriod::kFixed,
                                      calendar::kMinuteMs, calendar::BarStamp::kStart,
                                      calendar::DayZone::kNewYork, "1Min"});
  const qv::storage::SeriesScan scan{"bars", "ticker", "timestamp_ms",
                                     measure.CandidateDistanceMs(), std::nullopt};

  std::int64_t pairs = 0;
  const double scan_s = bestSeconds([&] {
    qv::endpoints::CoverageCollector collector(measure, 5);
    if (!qv::storage::ScanSeries(conn, ctx, scan, collector).ok()) std::exit(1);
  });
  const double ordered_s = bestSeconds([&] { stepAll(conn, qv::storage::SeriesScanSQL(scan)); });
  const double lag_s = bestSeconds([&] {
    pairs = stepAll(conn,
                    "SELECT ticker, prev, ts FROM (SELECT ticker, timestamp_ms AS ts, "
                    "LAG(timestamp_ms) OVER (PARTITION BY ticker ORDER BY timestamp_ms) AS prev "
                    "FROM bars) WHERE ts - prev > 60000");
  });
  std::printf(
      "coverage_scan rows=%lld pairs=%lld scan_rows_per_s=%.0f ordered_rows_per_s=%.0f "
      "lag_rows_per_s=%.0f\n",
      static_cast<long long>(rows), static_cast<long long>(pairs), rows / scan_s, rows / ordered_s,
      rows / lag_s);
  std::filesystem::remove(path);
  return 0;
}
