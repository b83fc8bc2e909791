#include "storage/postgres/pg_connection_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "pg_server_fixture.h"

namespace qv::storage {
namespace {

using testing::PgServerTest;

class PgConnectionPoolTest : public PgServerTest {};

std::string backendPid(PgLease& lease) {
  auto result = lease->Exec("SELECT pg_backend_pid()");
  EXPECT_TRUE(result.ok()) << result.error().Message();
  return result.ok() ? std::string(result->Text(0, 0)) : "";
}

TEST_F(PgConnectionPoolTest, LeasesStayWithinTheBoundAndAWaiterGivesUpWithItsContext) {
  PgConnectionPool pool(Conninfo(), 2);
  auto first = pool.Acquire(*base::Context::Background());
  auto second = pool.Acquire(*base::Context::Background());
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(pool.OpenCount(), 2);

  // Every connection is leased: a borrower waits until its context ends.
  const auto deadline =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  auto timed_out = pool.Acquire(*deadline);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(timed_out.error().Is(base::ErrorCode::kDeadlineExceeded));
  const auto cancelled = base::Context::WithCancel(base::Context::Background());
  auto waiting = std::async(std::launch::async, [&] { return pool.Acquire(*cancelled); });
  cancelled->Cancel();
  auto gave_up = waiting.get();
  ASSERT_FALSE(gave_up.ok());
  EXPECT_TRUE(gave_up.error().Is(base::ErrorCode::kCanceled));

  // A lease given back goes to the next borrower, who gets the same connection.
  const std::string first_pid = backendPid(*first);
  auto next = std::async(std::launch::async, [&] {
    auto lease = pool.Acquire(*base::Context::Background());
    EXPECT_TRUE(lease.ok());
    return backendPid(*lease);
  });
  *first = PgLease();
  EXPECT_EQ(next.get(), first_pid);
  EXPECT_EQ(pool.OpenCount(), 2);
  EXPECT_EQ(pool.IdleCount(), 1);
}

TEST_F(PgConnectionPoolTest, ConnectionsInAnUnknownStateAreClosedNotReused) {
  PgConnectionPool pool(Conninfo(), 1);
  PgConnection admin = Connect();
  {
    auto lease = pool.Acquire(*base::Context::Background());
    ASSERT_TRUE(lease.ok());
    // Left inside a transaction.
    ASSERT_TRUE((*lease)->Exec("BEGIN").ok());
  }
  EXPECT_EQ(pool.OpenCount(), 0);
  {
    auto lease = pool.Acquire(*base::Context::Background());
    ASSERT_TRUE(lease.ok());
    lease->Discard();
  }
  EXPECT_EQ(pool.OpenCount(), 0);
  std::string killed_pid;
  {
    auto lease = pool.Acquire(*base::Context::Background());
    ASSERT_TRUE(lease.ok());
    killed_pid = backendPid(*lease);
    ASSERT_TRUE(admin.Exec("SELECT pg_terminate_backend(" + killed_pid + ")").ok());
    EXPECT_FALSE((*lease)->Exec("SELECT 1").ok());
  }
  EXPECT_EQ(pool.OpenCount(), 0);

  // A fresh connection replaces it; a healthy one is kept.
  auto lease = pool.Acquire(*base::Context::Background());
  ASSERT_TRUE(lease.ok());
  EXPECT_NE(backendPid(*lease), killed_pid);
  *lease = PgLease();
  EXPECT_EQ(pool.IdleCount(), 1);
}

TEST_F(PgConnectionPoolTest, OpenFailureFreesTheSlot) {
  PgConnectionPool pool(ConninfoFor("no_such_database"), 1);
  auto failed = pool.Acquire(*base::Context::Background());
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().Message().find("no_such_database"), std::string::npos)
      << failed.error().Message();
  EXPECT_EQ(pool.OpenCount(), 0);
}

}  // namespace
}  // namespace qv::storage
