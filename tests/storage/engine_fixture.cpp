/*
 * Implements the storage test fixture. SQLite tests get a new file in a per-test temporary folder.
 * PostgreSQL tests share one server, started by the first FreshPostgresSchema call and kept with
 * an admin connection in a function-local static. Each PostgreSQL test gets its own numbered
 * schema, chosen through the connection string's search_path. A global GoogleTest environment
 * drops the connection and the server after all tests. The helper methods run SQL through the
 * opened Storage and turn errors into test failures.
 */
#include "engine_fixture.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <stdexcept>

#include "storage/postgres/pg_connection.h"
#include "storage/postgres/pg_storage.h"
#include "storage/sqlite/sqlite_storage.h"
#include "support/postgres_server.h"

namespace qv::storage::testrows {
namespace {

// The server every PostgreSQL test of the program shares, with a connection of its own that
// makes each test's schema. Started on first use, so that a run of SQLite tests alone starts
// none; stopped when the program's tests are done.
struct SharedServer {
  std::unique_ptr<qv::testing::PostgresServer> server;
  std::optional<PgConnection> admin;
  std::string start_error;
  bool tried = false;
  int schemas = 0;
};

SharedServer& shared() {
  // Built on the first call, so a run with no PostgreSQL test never touches it.
  static SharedServer instance;
  return instance;
}

class StopSharedServer final : public ::testing::Environment {
 public:
  void TearDown() override {
    // The connection is released before the server it is connected to.
    shared().admin.reset();
    shared().server.reset();
    shared().tried = false;  // a repeated run starts another
  }
};

// The namespace-scope initializer registers the environment before the tests run, and GoogleTest
// takes ownership of the pointer.
[[maybe_unused]] ::testing::Environment* const kStopSharedServer =
    ::testing::AddGlobalTestEnvironment(new StopSharedServer);

}  // namespace

base::Result<std::string> FreshPostgresSchema() {
  SharedServer& s = shared();
  // With tried set, a failed start is attempted once per run, and later calls return the recorded
  // error at once.
  if (!s.tried) {
    s.tried = true;
    try {
      s.server = std::make_unique<qv::testing::PostgresServer>();
      auto admin = PgConnection::Open(s.server->Conninfo());
      if (!admin.ok()) throw std::runtime_error(admin.error().Message());
      s.admin.emplace(std::move(admin).value());
    } catch (const std::exception& e) {
      s.start_error = e.what();
      // An empty admin is what the next check treats as no server.
      s.server.reset();
    }
  }
  if (!s.admin) return base::Errorf("no PostgreSQL test server: {}", s.start_error);
  // The counter is not reset between tests, so names stay unique within the run: engine_test_1,
  // engine_test_2, and so on.
  const std::string schema = fmt::format("engine_test_{}", ++s.schemas);
  auto created = s.admin->Exec("CREATE SCHEMA " + schema);
  if (!created.ok()) return base::Errorf("create schema {}: {}", schema, created.error());
  // For example "<conninfo> options='-c search_path=engine_test_3'" makes that schema current for
  // every connection opened with the string, including those of OpenAgain.
  return fmt::format("{} options='-c search_path={}'", s.server->Conninfo(), schema);
}

namespace {

base::Result<std::unique_ptr<Storage>> openStorage(StorageEngine engine,
                                                   const std::string& database) {
  if (engine == StorageEngine::kPostgres)
    return PgStorage::Open(*base::Context::Background(), database);
  return SqliteStorage::Open(*base::Context::Background(), database);
}

}  // namespace

std::string EngineName(const ::testing::TestParamInfo<StorageEngine>& info) {
  return info.param == StorageEngine::kPostgres ? "Postgres" : "Sqlite";
}

void EngineTest::SetUp() {
  if (IsPostgres()) {
    base::Result<std::string> conninfo = FreshPostgresSchema();
    ASSERT_TRUE(conninfo.ok()) << conninfo.error().Message();
    // database_ is kept so that OpenAgain and Reopen reach the same schema or file.
    database_ = *conninfo;
  } else {
    database_ = (dir_ / "quorvane-database.db").string();
  }
  auto opened = openStorage(GetParam(), database_);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  storage_ = std::move(opened).value();
}

base::Result<std::unique_ptr<Storage>> EngineTest::OpenAgain() {
  return openStorage(GetParam(), database_);
}

void EngineTest::Reopen() {
  // The old storage is released first, so two instances never hold the database at once during
  // Reopen.
  storage_.reset();
  auto opened = OpenAgain();
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  storage_ = std::move(opened).value();
}

void EngineTest::Exec(const std::string& sql) {
  auto done = storage_->Exec(Bg(), sql);
  ASSERT_TRUE(done.ok()) << sql << ": " << done.error().Message();
}

std::int64_t EngineTest::QueryInt(const std::string& sql, std::span<const SqlValue> args) {
  auto rows = storage_->ExecRows(Bg(), sql, args);
  EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().Message();
  // No row, several rows, or an empty row each record a failure and return -1. The value is the
  // row's first entry, and it must be an int64.
  if (!rows.ok() || rows->size() != 1 || rows->front().empty()) {
    ADD_FAILURE() << sql << ": not one row";
    return -1;
  }
  const auto* number = std::get_if<std::int64_t>(&rows->front().begin()->second);
  EXPECT_NE(number, nullptr) << sql << ": not an integer";
  return number != nullptr ? *number : -1;
}

std::vector<std::string> EngineTest::IndexesOn(const std::string& table) {
  // SQLite reads sqlite_master and skips its automatic indexes. PostgreSQL reads pg_index and
  // skips the primary key, with to_regclass resolving the name through the search path to the
  // current schema.
  const std::string sql = ByEngine<std::string>(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND "
      "name NOT LIKE 'sqlite_autoindex%' ORDER BY name",
      "SELECT c.relname AS name FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
      "WHERE i.indrelid = to_regclass(?) AND NOT i.indisprimary ORDER BY 1");
  auto rows = storage_->ExecRows(Bg(), sql, SqlArgs(table));
  EXPECT_TRUE(rows.ok()) << rows.error().Message();
  std::vector<std::string> names;
  if (!rows.ok()) return names;
  for (const DataRow& row : *rows) names.push_back(std::get<std::string>(row.at("name")));
  return names;
}

bool EngineTest::Exists(const std::string& table) {
  auto exists = storage_->TableExists(Bg(), table);
  EXPECT_TRUE(exists.ok()) << exists.error().Message();
  // An error records a failure and counts as absent.
  return exists.ok() && *exists;
}

}  // namespace qv::storage::testrows
