/*
 * Starts and drives the processes that end-to-end tests run against: the fake provider, set up
 * through its /_fake endpoints (faults, clock, open-bar mode, request log), and the service,
 * launched in a test folder with both provider base URLs pointed at the fake. When QV_E2E_ENGINE
 * selects postgres, one PostgreSQL server is started on first need and shared by the whole test
 * program. Each working folder gets its own database there, created on first use and found again
 * by the folder's path. The service and ReadOnlyDatabase both reach that database through
 * FolderDatabase. ReadOnlyDatabase reads either engine as rows of text, so assertions look the
 * same for SQLite and PostgreSQL.
 */
#include "service_harness.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "fake_provider/http_test_client.h"
#include "storage/postgres/pg_connection.h"
#include "support/postgres_server.h"

namespace qv::e2e {
namespace {

// Read once, by TestEngine; unset or empty means sqlite.
constexpr const char* kEngineVariable = "QV_E2E_ENGINE";
// When the caller's env already sets this variable, serviceEnvironment leaves the service's
// database to that entry.
constexpr const char* kDatabaseUrlVariable = "QUORVANE_DATABASE_URL";
// Rows checks for this type so that boolean columns come back as "1"/"0", as SQLite's integers do,
// rather than PostgreSQL's "t"/"f".
constexpr Oid kBooleanType = 16;  // BOOLOID

std::string fromBuild(const char* name) {
  return (testing::BuildDir() / name).string();
}

// Turns a failed harness step into an exception, so the test stops there with `what` as its
// message instead of going on with a broken setup.
void require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

// The server of this program and the databases it made, one per working folder. The server is
// stopped by the destructor, when the program exits.
class FolderDatabases {
 public:
  testing::PostgresServer& Server() {
    std::lock_guard lock(mu_);
    return serverLocked();
  }

  // Keyed by the lexically normalized path, so "tmp/./x" and "tmp/x" share one database. Repeated
  // calls for a folder return the name already made.
  std::string DatabaseOf(const std::filesystem::path& dir) {
    std::lock_guard lock(mu_);
    const std::string key = dir.lexically_normal().string();
    if (auto found = names_.find(key); found != names_.end()) return found->second;
    testing::PostgresServer& server = serverLocked();
    // The admin connection goes to the "postgres" database and is opened once, then kept for every
    // later CREATE DATABASE.
    if (!admin_) {
      auto admin = storage::PgConnection::Open(server.ConninfoFor("postgres"));
      require(admin.ok(), "connect to the test server: " +
                              (admin.ok() ? std::string() : admin.error().Message()));
      admin_ = std::make_unique<storage::PgConnection>(std::move(admin).value());
    }
    // Numbered by how many folders are already known: the first folder gets qv_e2e_1, the second
    // qv_e2e_2. The name goes into the SQL unquoted, which works because it holds only lowercase
    // letters, digits and underscores.
    const std::string name = fmt::format("qv_e2e_{}", names_.size() + 1);
    auto created = admin_->Exec("CREATE DATABASE " + name);
    require(created.ok(), "CREATE DATABASE " + name + ": " +
                              (created.ok() ? std::string() : created.error().Message()));
    // Recorded only after CREATE DATABASE succeeded; if it throws, the next call for that folder
    // tries the same name again.
    names_.emplace(key, name);
    return name;
  }

 private:
  // The caller must hold mu_. Starting the server here, on first use, means a run on SQLite never
  // starts PostgreSQL.
  testing::PostgresServer& serverLocked() {
    if (!server_) {
      server_ = std::make_unique<testing::PostgresServer>();
      std::cout << "PostgreSQL test server started in " << server_->StartDuration().count()
                << " ms\n";
    }
    return *server_;
  }

  std::mutex mu_;
  // Declared before the connection, so that the connection closes before the server stops.
  std::unique_ptr<testing::PostgresServer> server_;
  std::unique_ptr<storage::PgConnection> admin_;
  std::map<std::string, std::string> names_;  // by working folder
};

// A function-local static: built on first call with thread-safe initialization, and destroyed at
// program exit, which stops the server.
FolderDatabases& folderDatabases() {
  static FolderDatabases databases;
  return databases;
}

}  // namespace

Engine TestEngine() {
  // Computed once per process. If the variable holds anything but sqlite or postgres, the lambda
  // throws; the static then counts as not initialized, so the next call throws again.
  static const Engine engine = [] {
    const char* value = std::getenv(kEngineVariable);
    const std::string name = value != nullptr ? value : "";
    if (name.empty() || name == "sqlite") return Engine::kSqlite;
    if (name == "postgres") return Engine::kPostgres;
    throw std::runtime_error(std::string(kEngineVariable) + " must be sqlite or postgres, not \"" +
                             name + "\"");
  }();
  return engine;
}

testing::PostgresServer& TestPostgresServer() {
  return folderDatabases().Server();
}

std::string FolderDatabase(const std::filesystem::path& dir) {
  return folderDatabases().DatabaseOf(dir);
}

// With port 0 the fake picks a free port and prints it as the first line of its stdout. Waiting
// for the newline makes sure the whole number is there before it becomes base_url_.
FakeProviderProcess::FakeProviderProcess(int tickers, std::int64_t clock_offset_ms)
    : process_({fromBuild("fake_provider"), "--port", "0", "--tickers", std::to_string(tickers),
                "--clock-offset-ms", std::to_string(clock_offset_ms)},
               dir_.path()) {
  require(process_.WaitForStdout("\n"), "fake_provider printed no port: " + process_.Stderr());
  const std::string& out = process_.Stdout();
  base_url_ = "http://127.0.0.1:" + out.substr(0, out.find('\n'));
}

// SIGTERM, then Wait, so the fake has exited and been reaped before the object is gone.
FakeProviderProcess::~FakeProviderProcess() {
  process_.Signal(SIGTERM);
  process_.Wait();
}

// Any 2xx status counts as accepted; any other status turns the fake's body into the exception
// message.
void FakeProviderProcess::AddFault(const std::string& fault_json) {
  fake::testing::HttpTestClient client;
  fake::testing::Fetched sent = client.Send("POST", base_url_ + "/_fake/faults", fault_json);
  require(sent.status / 100 == 2, "fault refused: " + sent.body);
}

void FakeProviderProcess::ClearFaults() {
  fake::testing::HttpTestClient client;
  fake::testing::Fetched sent = client.Send("DELETE", base_url_ + "/_fake/faults", "");
  require(sent.status / 100 == 2, "faults not cleared: " + sent.body);
}

void FakeProviderProcess::SetPartialOpenBars(bool partial) {
  fake::testing::HttpTestClient client;
  fake::testing::Fetched sent =
      client.Send("POST", base_url_ + "/_fake/open_bars",
                  partial ? R"({"partial":true})" : R"({"partial":false})");
  require(sent.status / 100 == 2, "open bar mode refused: " + sent.body);
}

void FakeProviderProcess::SetClockOffset(std::int64_t offset_ms) {
  fake::testing::HttpTestClient client;
  fake::testing::Fetched sent = client.Send("POST", base_url_ + "/_fake/clock",
                                            "{\"offset_ms\":" + std::to_string(offset_ms) + "}");
  require(sent.status / 100 == 2, "clock offset refused: " + sent.body);
}

// Requires a completed transfer and exactly 200. Each entry keeps only method and target, and `at`
// throws if either field is missing.
std::vector<FakeRequest> FakeProviderProcess::Requests() const {
  fake::testing::HttpTestClient client;
  fake::testing::Fetched got = client.Get(base_url_ + "/_fake/requests");
  require(got.code == CURLE_OK && got.status == 200, "request log not read: " + got.body);
  std::vector<FakeRequest> requests;
  for (const auto& request : nlohmann::json::parse(got.body)) {
    requests.push_back(
        {request.at("method").get<std::string>(), request.at("target").get<std::string>()});
  }
  return requests;
}

void FakeProviderProcess::ClearRequests() {
  fake::testing::HttpTestClient client;
  fake::testing::Fetched sent = client.Send("DELETE", base_url_ + "/_fake/requests", "");
  require(sent.status / 100 == 2, "request log not cleared: " + sent.body);
}

// Adds the key as each API expects it: paths under /query are sent with apikey, all others with
// apiKey. For example, "/v3/reference/tickers" has no '?', so it gets "?apiKey=…", while
// "/query?function=X" gets "&apikey=…".
std::string FakeProviderProcess::Get(const std::string& path_and_query) const {
  fake::testing::HttpTestClient client;
  const bool alpha_vantage = path_and_query.starts_with("/query");
  const std::string separator = path_and_query.find('?') == std::string::npos ? "?" : "&";
  const std::string key = alpha_vantage ? std::string("apikey=") + kAlphaVantageKey
                                        : std::string("apiKey=") + kPolygonKey;
  fake::testing::Fetched got = client.Get(base_url_ + path_and_query + separator + key);
  require(got.code == CURLE_OK && got.status == 200,
          "GET " + path_and_query + " gave " + std::to_string(got.status) + ": " + got.body);
  return got.body;
}

// Joined as text, so each fetcher must already be a JSON object; an empty list gives
// "fetchers":[]. With http_port 0 the service chooses its own port.
std::string ServiceConfig(const std::vector<std::string>& fetchers, const std::string& log_level,
                          const std::string& alphavantage_plan) {
  std::string list;
  for (const std::string& fetcher : fetchers) {
    if (!list.empty()) list += ",";
    list += fetcher;
  }
  return R"({"version":"1","http_port":0,"log_level":")" + log_level +
         R"(","static_deliver_path":"","documentation_website":"","providers":[)"
         R"({"id":"polygon","apiKey":")" +
         kPolygonKey + R"(","plan":"premium"},{"id":"alphavantage","apiKey":")" + kAlphaVantageKey +
         R"(","plan":")" + alphavantage_plan + R"("}],"fetchers":[)" + list + "]}";
}

namespace {

// The base entries come first and the caller's after them. The database URL is appended only on
// postgres, and only when the caller gave none, so a test can point the service at another
// database.
std::vector<std::string> serviceEnvironment(const std::filesystem::path& dir,
                                            const std::string& base_url,
                                            const std::vector<std::string>& env) {
  std::vector<std::string> all = {"NO_COLOR=1", "QUORVANE_POLYGON_BASE_URL=" + base_url,
                                  "QUORVANE_ALPHAVANTAGE_BASE_URL=" + base_url};
  all.insert(all.end(), env.begin(), env.end());
  const std::string url_entry = std::string(kDatabaseUrlVariable) + "=";
  const bool own_database = std::any_of(env.begin(), env.end(), [&](const std::string& entry) {
    return entry.starts_with(url_entry);
  });
  if (TestEngine() == Engine::kPostgres && !own_database)
    all.push_back(url_entry + TestPostgresServer().ConninfoFor(FolderDatabase(dir)));
  return all;
}

}  // namespace

// The environment is built before launch. On postgres this creates the folder's database, so it
// exists before the service connects.
ServiceProcess::ServiceProcess(const std::filesystem::path& dir, const std::string& base_url,
                               const std::vector<std::string>& env)
    : process_({fromBuild("quorvane")}, dir, serviceEnvironment(dir, base_url, env)) {}

// `from` is an offset into the output gathered so far. A test passes the earlier size of the
// output so that a match printed before that point does not count.
bool ServiceProcess::WaitForLine(const std::string& needle, std::chrono::milliseconds limit,
                                 std::size_t from) {
  return process_.WaitForStdout(needle, limit, from);
}

// Interrupt, Terminate and Kill each return Wait's exit status. The canary test expects 128 +
// SIGKILL after Kill.
int ServiceProcess::Interrupt() {
  process_.Signal(SIGINT);
  return process_.Wait();
}

int ServiceProcess::Terminate() {
  process_.Signal(SIGTERM);
  return process_.Wait();
}

int ServiceProcess::Kill() {
  process_.Signal(SIGKILL);
  return process_.Wait();
}

// On PostgreSQL only the file's parent folder matters: it chooses the database, and the session is
// read-only by default. SQLite opens the file read-only with a 10 s busy timeout, so a read waits
// while the service holds a lock instead of failing at once.
ReadOnlyDatabase::ReadOnlyDatabase(const std::filesystem::path& file) {
  if (TestEngine() == Engine::kPostgres) {
    const std::string conninfo =
        TestPostgresServer().ConninfoFor(FolderDatabase(file.parent_path())) +
        " options='-c default_transaction_read_only=on'";
    auto conn = storage::PgConnection::Open(conninfo);
    require(conn.ok(), "open the database of " + file.parent_path().string() + ": " +
                           (conn.ok() ? std::string() : conn.error().Message()));
    pg_ = std::make_unique<storage::PgConnection>(std::move(conn).value());
    return;
  }
  int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
  require(rc == SQLITE_OK, "open " + file.string() + ": " + sqlite3_errstr(rc));
  sqlite3_busy_timeout(db_, 10'000);
}

ReadOnlyDatabase::~ReadOnlyDatabase() {
  if (db_ != nullptr) sqlite3_close(db_);
}

// Returns every value as text. On SQLite a NULL becomes "". On PostgreSQL the boolean mapping
// skips empty text.
std::vector<std::vector<std::string>> ReadOnlyDatabase::Rows(const std::string& sql) const {
  if (pg_) {
    auto result = pg_->Exec(sql);
    if (!result.ok()) throw std::runtime_error(sql + ": " + result.error().Message());
    std::vector<std::vector<std::string>> rows;
    for (int r = 0; r < result->Rows(); ++r) {
      std::vector<std::string>& row = rows.emplace_back();
      for (int c = 0; c < result->Columns(); ++c) {
        const std::string_view text = result->Text(r, c);
        if (PQftype(result->handle(), c) == kBooleanType && !text.empty()) {
          row.emplace_back(text == "t" ? "1" : "0");
        } else {
          row.emplace_back(text);
        }
      }
    }
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
  std::vector<std::vector<std::string>> rows;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<std::string>& row = rows.emplace_back();
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const unsigned char* text = sqlite3_column_text(stmt, i);
      row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
  }
  // Taken before finalize, so the message still describes the step that ended the loop.
  std::string error = sqlite3_errmsg(db_);
  sqlite3_finalize(stmt);
  // The loop stops at the first code other than SQLITE_ROW, and any code except SQLITE_DONE means
  // the query failed.
  require(rc == SQLITE_DONE, sql + ": " + error);
  return rows;
}

// The name is put between quotes unescaped, so callers pass plain table names. On PostgreSQL only
// tables in the current schema count.
bool ReadOnlyDatabase::HasTable(const std::string& name) const {
  if (pg_) {
    return Number(
               "SELECT COUNT(*) FROM pg_tables WHERE schemaname = current_schema() AND "
               "tablename = '" +
               name + "'") > 0;
  }
  return Number("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '" + name +
                "'") > 0;
}

// An empty string means no damage was found. SQLite reports the first row of integrity_check,
// which is "ok" when the file is whole. On PostgreSQL each line names an index that is invalid or
// not ready, or an ordinary table in the current schema that has no primary key.
std::string DatabaseDamage(const ReadOnlyDatabase& db) {
  if (TestEngine() == Engine::kSqlite) {
    const std::string check = db.Text("PRAGMA integrity_check");
    return check == "ok" ? "" : check;
  }
  std::string damage;
  for (const auto& row : db.Rows("SELECT indexrelid::regclass FROM pg_index WHERE NOT indisvalid "
                                 "OR NOT indisready")) {
    damage += "invalid index " + row[0] + "\n";
  }
  for (const auto& row :
       db.Rows("SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
               "WHERE n.nspname = current_schema() AND c.relkind = 'r' AND NOT EXISTS "
               "(SELECT 1 FROM pg_constraint k WHERE k.conrelid = c.oid AND k.contype = 'p')")) {
    damage += "table without its primary key " + row[0] + "\n";
  }
  return damage;
}

// An empty result (no rows, or an empty first value) counts as 0. Text that is not a number makes
// stoll throw.
std::int64_t ReadOnlyDatabase::Number(const std::string& sql) const {
  std::string text = Text(sql);
  return text.empty() ? 0 : std::stoll(text);
}

std::string ReadOnlyDatabase::Text(const std::string& sql) const {
  auto rows = Rows(sql);
  return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

// Matches do not overlap, because the search resumes after each one: "aa" occurs twice in "aaaa",
// not three times.
std::size_t Occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// Wall-clock time (system_clock) in milliseconds since the Unix epoch.
std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace qv::e2e
