// The service on a PostgreSQL database, as processes: one service per database (a second one is
// refused at its start, and a killed one leaves the database free for the next), and the
// password of the database's connection string never in what the service prints.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "service_harness.h"
#include "storage/postgres/pg_connection.h"
#include "storage/postgres/pg_storage.h"
#include "support/postgres_server.h"

namespace qv::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::PostgresServer;

// Nothing listens there: services without fetchers never ask a provider.
constexpr const char* kNoProvider = "http://127.0.0.1:9";
constexpr const char* kOwner = "qv_owner";
constexpr const char* kPassword = "Canary-pw-4f2b9e";

// A role that must log in with kPassword (a member of the server's password group) and a database
// `name` that it owns.
void createPasswordDatabase(const std::string& name) {
  PostgresServer& server = TestPostgresServer();
  auto admin = storage::PgConnection::Open(server.Conninfo());
  ASSERT_TRUE(admin.ok()) << admin.error().Message();
  auto role = admin->Exec(fmt::format("SELECT 1 FROM pg_roles WHERE rolname = '{}'", kOwner));
  ASSERT_TRUE(role.ok()) << role.error().Message();
  std::vector<std::string> statements = {fmt::format("CREATE DATABASE {} OWNER {}", name, kOwner)};
  if (role->Rows() == 0) {
    statements.insert(statements.begin(),
                      fmt::format("CREATE ROLE {} LOGIN PASSWORD '{}' IN ROLE {}", kOwner,
                                  kPassword, PostgresServer::kPasswordGroup));
  }
  for (const std::string& sql : statements) {
    auto done = admin->Exec(sql);
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error().Message();
  }
}

// A postgresql:// URL of database `name` on the test server, logging in as kOwner with `password`.
std::string databaseUrl(const std::string& name, const std::string& password) {
  const PostgresServer& server = TestPostgresServer();
  return fmt::format("postgresql://{}:{}@/{}?host={}&port={}", kOwner, password, name,
                     server.SocketDir().string(), server.Port());
}

// A working folder with a configuration that fetches nothing, logging everything.
struct Folder {
  Folder() { std::ofstream(dir / "quorvane-config.json") << ServiceConfig({}, "trace"); }
  testing::TempDir dir;
};

TEST(PostgresServiceTest, ASecondServiceOnTheSameDatabaseIsRefusedUntilTheFirstIsGone) {
  ASSERT_NO_FATAL_FAILURE(createPasswordDatabase("qv_shared"));
  const std::string url = "QUORVANE_DATABASE_URL=" + databaseUrl("qv_shared", kPassword);
  Folder first_folder, second_folder;
  ServiceProcess first(first_folder.dir.path(), kNoProvider, {url});
  ASSERT_TRUE(first.WaitForLine("Controller running")) << first.Output() << first.Errors();
  EXPECT_THAT(first.Output(), HasSubstr("Using PostgreSQL database qv_shared on "));

  // From another folder, so that nothing but the database is shared.
  ServiceProcess second(second_folder.dir.path(), kNoProvider, {url});
  // The output ends when the process does; a service still running after the wait is a failure.
  EXPECT_FALSE(second.WaitForLine("never printed", std::chrono::seconds(60)));
  EXPECT_EQ(second.Kill(), 2) << second.Output();
  EXPECT_THAT(second.Errors(),
              HasSubstr("another Quorvane service already keeps PostgreSQL database qv_shared"));
  EXPECT_THAT(second.Output(), Not(HasSubstr("Controller running")));

  // A service that dies without closing its database frees it all the same: the server ends the
  // session, and its lock with it, when the connection drops.
  EXPECT_EQ(first.Kill(), 128 + SIGKILL);
  ServiceProcess third(second_folder.dir.path(), kNoProvider, {url});
  ASSERT_TRUE(third.WaitForLine("Controller running")) << third.Output() << third.Errors();
  EXPECT_EQ(third.Interrupt(), 0) << third.Errors();

  for (const ServiceProcess* service : {&first, &second, &third}) {
    EXPECT_THAT(service->Output(), Not(HasSubstr(kPassword)));
    EXPECT_THAT(service->Errors(), Not(HasSubstr(kPassword)));
  }
}

TEST(PostgresServiceTest, AStartWhileTheLastServicesSessionIsEndingWaitsForItsLock) {
  // The server ends the session of a service that has just gone a moment after its connection
  // closed; until then the session still holds the lock, as this connection does here.
  Folder folder;
  const PostgresServer& server = TestPostgresServer();
  const std::string conninfo = server.ConninfoFor(FolderDatabase(folder.dir.path()));
  auto opened = storage::PgConnection::Open(conninfo);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  std::optional<storage::PgConnection> ending(std::move(opened).value());
  auto held = ending->Exec(fmt::format("SELECT pg_advisory_lock({}, hashtext(current_schema()))",
                                       storage::PgStorage::kServiceLockKey));
  ASSERT_TRUE(held.ok()) << held.error().Message();

  ServiceProcess service(folder.dir.path(), kNoProvider, {"QUORVANE_DATABASE_URL=" + conninfo});
  auto observer = storage::PgConnection::Open(conninfo);
  ASSERT_TRUE(observer.ok()) << observer.error().Message();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool waiting = false;
  while (!waiting && std::chrono::steady_clock::now() < deadline) {
    auto waiters =
        observer->Exec("SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND NOT granted");
    ASSERT_TRUE(waiters.ok()) << waiters.error().Message();
    waiting = waiters->Rows() > 0;
    if (!waiting) service.WaitForLine("never printed", std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(waiting) << "the service never waited for the lock\n"
                       << service.Output() << service.Errors();

  ending.reset();  // the session ends, and its lock with it
  ASSERT_TRUE(service.WaitForLine("Controller running")) << service.Output() << service.Errors();
  EXPECT_EQ(service.Interrupt(), 0) << service.Errors();
}

TEST(PostgresServiceTest, AWrongPasswordEndsTheStartWithoutShowingIt) {
  ASSERT_NO_FATAL_FAILURE(createPasswordDatabase("qv_refused"));
  const std::string wrong = "Wrong-pw-91c3d7";
  const PostgresServer& server = TestPostgresServer();
  const std::string conninfos[] = {
      databaseUrl("qv_refused", wrong),
      fmt::format("host={} port={} dbname=qv_refused user={} password='{}'",
                  server.SocketDir().string(), server.Port(), kOwner, wrong),
  };
  for (const std::string& conninfo : conninfos) {
    SCOPED_TRACE(conninfo);
    Folder folder;
    ServiceProcess service(folder.dir.path(), kNoProvider, {"QUORVANE_DATABASE_URL=" + conninfo});
    EXPECT_FALSE(service.WaitForLine("never printed", std::chrono::seconds(60)));
    EXPECT_EQ(service.Kill(), 2) << service.Output();
    EXPECT_THAT(service.Errors(), HasSubstr("password authentication failed"));
    EXPECT_THAT(service.Output() + service.Errors(), Not(HasSubstr(wrong)));
  }
}

}  // namespace
}  // namespace qv::e2e
