// What only the PostgreSQL engine has: the service lock, cancellation of a running statement by
// a context, and where the data lives. The Storage contract itself runs on both engines in the
// engine_*_test.cpp files.
#include "storage/postgres/pg_storage.h"

#include <thread>

#include "engine_fixture.h"

namespace qv::storage {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testrows::EngineTest;

class PgStorageTest : public EngineTest {};
INSTANTIATE_TEST_SUITE_P(Postgres, PgStorageTest, ::testing::Values(StorageEngine::kPostgres),
                         testrows::EngineName);

TEST_P(PgStorageTest, LocationNamesTheDatabaseAndServer) {
  EXPECT_EQ(storage_->Engine(), StorageEngine::kPostgres);
  EXPECT_THAT(storage_->GetDatabasePath(), StartsWith("PostgreSQL database qv_test on "));
  EXPECT_THAT(storage_->GetDatabasePath(), HasSubstr(":5432"));
  EXPECT_EQ(storage_->GetWalSize(), 0);
}

// One service per schema: a second one is refused while the first runs, and takes over as soon
// as the first has closed, however it ended.
TEST_P(PgStorageTest, SecondServiceOnTheDatabaseIsRefusedUntilTheFirstCloses) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "closed");
    auto second = OpenAgain();
    ASSERT_FALSE(second.ok());
    EXPECT_THAT(second.error().Message(),
                StartsWith("another Quorvane service already keeps PostgreSQL database "));
    EXPECT_THAT(second.error().Message(),
                HasSubstr(": stop it first, or give this one another database"));

    if (destroy) {
      storage_.reset();
    } else {
      storage_->Close();
    }
    auto after = OpenAgain();
    ASSERT_TRUE(after.ok()) << after.error().Message();
    storage_ = std::move(after).value();
  }
}

// The lock is the schema's: a service on another schema of the same database keeps other tables
// and runs beside the first.
TEST_P(PgStorageTest, ServiceOnAnotherSchemaRunsBeside) {
  base::Result<std::string> other_schema = testrows::FreshPostgresSchema();
  ASSERT_TRUE(other_schema.ok()) << other_schema.error().Message();
  auto other = PgStorage::Open(Bg(), *other_schema);
  ASSERT_TRUE(other.ok()) << other.error().Message();
  EXPECT_FALSE(OpenAgain().ok());
}

// Waits until a statement whose text starts with `prefix` runs on a server connection.
void waitUntilRunning(Storage& storage, const std::string& prefix) {
  for (;;) {
    auto running =
        storage.ExecRows(*base::Context::Background(),
                         "SELECT COUNT(*) AS n FROM pg_stat_activity WHERE state = 'active' AND "
                         "starts_with(query, ?)",
                         SqlArgs(prefix));
    ASSERT_TRUE(running.ok()) << running.error().Message();
    if (std::get<std::int64_t>(running->front().at("n")) > 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // nothing to wait on but the server
  }
}

TEST_P(PgStorageTest, CancelledContextStopsARunningStatement) {
  base::ContextPtr ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    waitUntilRunning(*storage_, "SELECT pg_sleep(30)");
    ctx->Cancel();
  });
  auto slept = storage_->Exec(*ctx, "SELECT pg_sleep(30)");
  canceller.join();
  ASSERT_FALSE(slept.ok());
  EXPECT_TRUE(slept.error().IsCancellation()) << slept.error().Message();
  EXPECT_THAT(slept.error().Message(), HasSubstr("canceling statement due to user request"));

  // The cancel request can't land on a later statement: every connection serves the next callers.
  for (int i = 0; i < PgStorage::kMaxConnections + 1; ++i) EXPECT_EQ(QueryInt("SELECT 1"), 1);
}

TEST_P(PgStorageTest, DeadlineStopsAWrite) {
  Exec("CREATE TABLE slow (a INTEGER)");
  base::ContextPtr ctx =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  auto inserted = storage_->ExecRows(
      *ctx, "INSERT INTO slow SELECT g FROM generate_series(1, 3) g, pg_sleep(30) RETURNING a", {});
  ASSERT_FALSE(inserted.ok());
  EXPECT_TRUE(inserted.error().IsCancellation()) << inserted.error().Message();
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM slow"), 0);
}

}  // namespace
}  // namespace qv::storage
