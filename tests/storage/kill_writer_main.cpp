// Writes large requests through the StorageManager until it is killed. Used by storage_kill_test.
//
// Request i upserts kRowsPerRequest bars of ticker "R<i % kTickers>", each carrying i in
// "transactions": if requests are atomic, every ticker holds either no rows or exactly
// kRowsPerRequest rows that all carry the same request number.
#include <cstdio>
#include <string>

#include "log/logger.h"
#include "storage/sqlite/sqlite_storage.h"
#include "storage/storage_manager.h"
#include "test_rows.h"

int main(int argc, char** argv) {
  using namespace qv;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <database file>\n", argv[0]);
    return 2;
  }
  log::SetLevel(log::kSilent);  // standard output carries only the start signal
  auto storage = storage::SqliteStorage::Open(*base::Context::Background(), argv[1]);
  if (!storage.ok()) {
    std::fprintf(stderr, "%s\n", storage.error().Message().c_str());
    return 2;
  }
  base::Channel<storage::StorageError> errors(100);
  storage::StorageManager manager(**storage, 10, errors);
  manager.Start();
  std::puts("started");
  std::fflush(stdout);
  for (std::int64_t i = 0;; ++i) {
    auto bars = storage::testrows::MakeBars(
        "R" + std::to_string(i % storage::testrows::kKillTickers),
        storage::testrows::kKillRowsPerRequest, 0, static_cast<double>(i));
    for (auto& bar : bars) bar.transactions = i;
    storage::WriteRequest request{storage::MakeRowList(std::move(bars)),
                                  storage::testrows::BarRow::kTable,
                                  {{"ticker", "timestamp_ms"}},
                                  nullptr,
                                  "stockbarspolygon"};
    if (!manager.Enqueue(std::move(request), *base::Context::Background()).ok()) return 1;
    if (auto report = errors.TryReceive()) {
      std::fprintf(stderr, "%s\n", report->Text().c_str());
      return 1;
    }
  }
}
