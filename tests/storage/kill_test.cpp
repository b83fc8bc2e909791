// A writer process killed at random moments never leaves a damaged file or a partial request.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "storage/sqlite/sqlite_storage.h"
#include "storage/sqlite/sqlite_storage_internal.h"
#include "storage/storage.h"
#include "test_rows.h"

namespace qv::storage {
namespace {

using testrows::Bg;

std::filesystem::path HelperPath() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "storage_kill_writer";
}

// Starts the helper and returns once it reports that it is writing.
pid_t StartWriter(const std::string& db) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  const std::string helper = HelperPath().string();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(helper.c_str(), helper.c_str(), db.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char buffer[16];
  EXPECT_GT(read(out[0], buffer, sizeof buffer), 0) << "the writer did not start";
  close(out[0]);
  return pid;
}

TEST(StorageKillTest, EveryRequestIsWhollyPresentOrAbsentAfterSigkill) {
  ASSERT_TRUE(std::filesystem::exists(HelperPath())) << HelperPath();
  qv::testing::TempDir dir;
  const std::string db = (dir / "quorvane-database.db").string();
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(50, 800);
  std::int64_t committed_rows = 0;

  for (int round = 0; round < 8; ++round) {
    pid_t pid = StartWriter(db);
    // The kill lands at an arbitrary point of the writer's work: that is what is being tested.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended by itself: " << status;

    auto storage = SqliteStorage::Open(Bg(), db);
    ASSERT_TRUE(storage.ok()) << storage.error().Message();
    auto conn = detail::StorageInternals::pool(**storage).Acquire(Bg());
    ASSERT_TRUE(conn.ok());
    auto check = (*conn)->Prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.ok());
    ASSERT_TRUE(check->Step().ok());
    EXPECT_EQ(check->ColumnText(0), "ok") << "round " << round;

    if (!(*storage)->TableExists(Bg(), testrows::BarRow::kTable).value()) continue;
    // Per ticker: no rows, or all rows of exactly one request.
    auto per_ticker = (*conn)->Prepare(
        "SELECT ticker, COUNT(*), COUNT(DISTINCT transactions), MIN(open) = MAX(close) FROM "
        "polygon_stock_bars "
        "GROUP BY ticker");
    ASSERT_TRUE(per_ticker.ok());
    std::int64_t rows = 0;
    while (per_ticker->Step().value()) {
      const std::string ticker(per_ticker->ColumnText(0));
      EXPECT_EQ(per_ticker->ColumnInt(1), testrows::kKillRowsPerRequest)
          << ticker << ", round " << round;
      EXPECT_EQ(per_ticker->ColumnInt(2), 1) << ticker << ", round " << round;
      EXPECT_EQ(per_ticker->ColumnInt(3), 1) << ticker << ", round " << round;
      rows += per_ticker->ColumnInt(1);
    }
    EXPECT_GE(rows, committed_rows) << "committed requests never disappear";
    committed_rows = rows;
  }
  EXPECT_GT(committed_rows, 0) << "no request was ever committed; the kills came too early";
}

}  // namespace
}  // namespace qv::storage
