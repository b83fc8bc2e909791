// Ingest throughput of the stock-bars update: the service's own path (the "stockbars" fetcher
// type's FetchAndStore with the writer consumer and a started StorageManager) against a Polygon
// server at BASE_URL, 1-minute bars of every active common stock over DURATION_DAYS, into a fresh
// database. The reference list is filled first through the "tickerslist" fetcher (not timed).
//
// Usage: ingest_bench round BASE_URL FOLDER DURATION_DAYS
//          the update, then the same committed rows (read back, cut into the pages they came in)
//          through the StorageManager alone and through the bare upsert loop (the writer's
//          ceiling), each into another fresh database;
//        ingest_bench ingest-only BASE_URL FOLDER DURATION_DAYS
//          the update into a fresh SQLite database alone;
//        ingest_bench fetch-only BASE_URL FOLDER DURATION_DAYS
//          the same walks with pages decoded and dropped: what fetching alone reaches;
//        ingest_bench pg-round BASE_URL FOLDER DURATION_DAYS CONNINFO
//          the update into the PostgreSQL database at CONNINFO (its schema "public" emptied
//          first), then the committed rows through the writer alone and through bare COPY loops
//          (see ingest_pg.h).
// Each prints one line per measured pass:
//   <what> tickers=<n> rows=<n> pages=<n> seconds=<wall> cpu_seconds=<process> rows_per_s=<wall>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bare_bar_upsert.h"
#include "base/context.h"
#include "fetchers/kinds/polygon_bars.h"
#include "ingest_pg.h"
#include "ingest_support.h"
#include "log/logger.h"
#include "storage/sqlite/sqlite_ddl.h"
#include "storage/sqlite/sqlite_storage.h"

namespace {

namespace bench = qv::bench;
namespace fetchers = qv::fetchers;
namespace storage = qv::storage;

void removeDatabase(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

// A fresh SQLite database at `path`.
std::unique_ptr<storage::Storage> openFresh(const std::string& path) {
  removeDatabase(path);
  auto opened = storage::SqliteStorage::Open(*qv::base::Context::Background(), path);
  if (!opened.ok()) bench::Fail(opened.error().Message());
  return std::move(opened).value();
}

std::int64_t countRows(const std::string& path) {
  sqlite3* db = nullptr;
  bench::CheckSqlite(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
  sqlite3_stmt* stmt = nullptr;
  bench::CheckSqlite(
      sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM polygon_stock_bars", -1, &stmt, nullptr), db,
      "count");
  bench::CheckSqlite(sqlite3_step(stmt), db, "count");
  const std::int64_t rows = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// The committed bars, per ticker in time order, cut into pages of the size the walks fetched.
std::vector<std::vector<bench::BareBar>> readPages(const std::string& path) {
  sqlite3* db = nullptr;
  bench::CheckSqlite(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
  sqlite3_stmt* stmt = nullptr;
  bench::CheckSqlite(
      sqlite3_prepare_v2(db,
                         "SELECT ticker, timestamp_ms, open, high, low, close, volume, vwap, "
                         "transactions FROM polygon_stock_bars ORDER BY ticker, timestamp_ms",
                         -1, &stmt, nullptr),
      db, "read");
  std::vector<std::vector<bench::BareBar>> pages;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    bench::BareBar bar;
    bar.ticker = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    bar.timestamp_ms = sqlite3_column_int64(stmt, 1);
    bar.open = sqlite3_column_double(stmt, 2);
    bar.high = sqlite3_column_double(stmt, 3);
    bar.low = sqlite3_column_double(stmt, 4);
    bar.close = sqlite3_column_double(stmt, 5);
    bar.volume = sqlite3_column_double(stmt, 6);
    bar.vwap = sqlite3_column_double(stmt, 7);
    bar.transactions = sqlite3_column_int64(stmt, 8);
    bench::AddToPages(pages, std::move(bar));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return pages;
}

// The committed rows of `source` through the writer alone and through the bare loop.
void ceilings(const std::string& source, const std::filesystem::path& folder, std::size_t tickers) {
  const std::vector<std::vector<bench::BareBar>> pages = readPages(source);
  const std::int64_t rows = bench::RowCount(pages);
  const auto page_count = static_cast<std::int64_t>(pages.size());

  const std::string writer_path = (folder / "ingest_bench_writer.db").string();
  {
    // Rows built before the clock starts.
    std::vector<storage::WriteRequest> requests = bench::WriteRequestsOf(pages);
    bench::Database db(openFresh(writer_path));
    const bench::PassClock clock;
    bench::WriteAll(db, std::move(requests));
    clock.Print("writer", tickers, rows, page_count);
  }
  removeDatabase(writer_path);

  const std::string path = (folder / "ingest_bench_bare.db").string();
  removeDatabase(path);
  sqlite3* db =
      bench::OpenBareDatabase(path, storage::SqliteCreateTableSql(fetchers::PolygonStockBar{}));
  const bench::PassClock clock;
  bench::UpsertBare(db, "polygon_stock_bars", pages);
  clock.Print("bare", tickers, rows, page_count);
  sqlite3_close(db);
  removeDatabase(path);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool postgres = mode == "pg-round";
  if (argc != (postgres ? 6 : 5)) {
    std::fprintf(stderr,
                 "usage: ingest_bench round|ingest-only|fetch-only BASE_URL FOLDER DURATION_DAYS\n"
                 "       ingest_bench pg-round BASE_URL FOLDER DURATION_DAYS CONNINFO\n");
    return 2;
  }
  const std::string base_url = argv[2];
  const std::filesystem::path folder = argv[3];
  const double days = std::atof(argv[4]);
  qv::log::SetLevel(qv::log::kError);
  if (postgres) {
    bench::PgRound(base_url, days, argv[5]);
    return 0;
  }
  const bool store = mode == "round" || mode == "ingest-only";
  if (!store && mode != "fetch-only") bench::Fail("unknown mode " + mode);

  const auto provider = bench::PaidPolygonProvider(base_url);
  const std::string ingest_db = (folder / "ingest_bench.db").string();
  std::size_t tickers = 0;
  {
    bench::Database db(openFresh(ingest_db));
    tickers = bench::FillTickers(db, provider);
    const bench::PassClock clock;
    const bench::UpdateCount update = bench::RunStockBarsUpdate(db, provider, days, store);
    if (store) {
      clock.Print("ingest", tickers, countRows(ingest_db), update.pages);
    } else {
      clock.Print("fetch", tickers, update.rows, update.pages);
    }
  }
  if (mode == "round") ceilings(ingest_db, folder, tickers);
  removeDatabase(ingest_db);
  return 0;
}
