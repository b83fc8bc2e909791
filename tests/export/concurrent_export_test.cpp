#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "export/query_export.h"
#include "support/temp_dir.h"

namespace qv::exporter::detail {
namespace {

constexpr int kBatches = 60;
constexpr int kRowsPerBatch = 100;
constexpr int kReaders = 4;

// Exports run on several threads while a writer commits batches in WAL mode: every call must
// succeed and see whole batches only, one consistent snapshot each.
TEST(ConcurrentExportTest, ReadersSeeWholeCommitsWhileAWriterCommits) {
  testing::TempDir dir;
  const std::string path = (dir / "concurrent.db").string();
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
  // As the service's writer: a reader that opens while the WAL index is rebuilt holds it for a
  // moment, and the writer waits for that instead of failing with SQLITE_BUSY.
  sqlite3_busy_timeout(writer, 5000);
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA journal_mode=WAL; CREATE TABLE t (batch INTEGER, v REAL);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);

  std::atomic<bool> writer_done{false};
  std::vector<std::vector<int>> seen(kReaders);
  std::vector<int> failures(kReaders, 0);
  {
    std::vector<std::jthread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] {
        const std::string sql = "SELECT batch, v FROM t";
        // At least a few exports each, and keep going until the writer has finished.
        for (int round = 0; round < 3 || !writer_done.load(); ++round) {
          ExportRequest request;
          request.format = r % 2 == 0 ? OutputFormat::kCsv : OutputFormat::kJson;
          request.db_path = path.c_str();
          request.sql = sql.c_str();
          ExportOutcome outcome = RunExport(request);
          if (outcome.code != QV_OK) {
            ++failures[r];
            continue;
          }
          const std::string_view text(reinterpret_cast<const char*>(outcome.output.get()),
                                      outcome.output_size);
          const char row_end = request.format == OutputFormat::kCsv ? '\n' : '}';
          seen[r].push_back(static_cast<int>(std::count(text.begin(), text.end(), row_end)));
        }
      });
    }
    for (int batch = 0; batch < kBatches; ++batch) {
      std::string sql = "BEGIN;";
      for (int i = 0; i < kRowsPerBatch; ++i) {
        sql += "INSERT INTO t VALUES (" + std::to_string(batch) + ", " + std::to_string(i) + ".5);";
      }
      sql += "COMMIT;";
      const int rc = sqlite3_exec(writer, sql.c_str(), nullptr, nullptr, nullptr);
      EXPECT_EQ(rc, SQLITE_OK);  // no ASSERT: the readers must be released either way
      if (rc != SQLITE_OK) break;
    }
    writer_done = true;
  }
  sqlite3_close(writer);

  for (int r = 0; r < kReaders; ++r) {
    EXPECT_EQ(failures[r], 0) << "reader " << r;
    ASSERT_FALSE(seen[r].empty());
    for (int rows : seen[r])
      EXPECT_EQ(rows % kRowsPerBatch, 0) << "reader " << r << " saw " << rows;
  }
}

}  // namespace
}  // namespace qv::exporter::detail
