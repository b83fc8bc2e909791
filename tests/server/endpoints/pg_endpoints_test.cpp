/*
 * Checks that the HTTP endpoints answer with the same bytes whether the server reads the SQLite
 * file or a PostgreSQL database, and that behaviour specific to PostgreSQL holds: pooled
 * connections are replaced, statement timeouts apply, and the database's own error text is passed
 * through. One PostgreSQL server is started for the whole suite, and each test gets a new database
 * and a pool of two connections to it. FillBoth builds the same two fetcher tables in both engines
 * and fills them with the same rows. AnswersOfBoth then starts the server twice, without and then
 * with the pool, and ExpectSameAnswers compares each pair of answers.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "endpoint_fixture.h"
#include "storage/postgres/pg_connection.h"
#include "storage/postgres/pg_connection_pool.h"
#include "storage/postgres/pg_ddl.h"
#include "storage/sqlite/sqlite_ddl.h"
#include "support/postgres_server.h"

namespace qv::endpoints::testing {
namespace {

// The two tables of the fixture's fetchers as they are on PostgreSQL.
// Rows that both databases get, in insertion order; the booleans as each database writes them.
std::vector<std::string> rowInserts(std::string_view yes) {
  std::vector<std::string> inserts;
  // Five bar rows, three of them AAPL, and one whose ticker holds a slash, so that the
  // chronological and coverage requests exercise the encoding of A/B.
  for (auto [ticker, ms] :
       {std::pair{"AAPL", 1}, {"AAPL", 5}, {"AAPL", 9}, {"MSFT", 6}, {"A/B", 3}}) {
    // The other columns are derived from ms, so rows differ predictably: ms 3 gives open 3.5 and
    // transactions 3. Only the ms 5 row gets a NULL vwap, so both engines' handling of NULL is
    // compared.
    inserts.push_back(fmt::format(
        "INSERT INTO polygon_stock_bars (ticker, timestamp_ms, open, high, low, close, volume, "
        "vwap, transactions) VALUES ('{}', {}, {}.5, 10, 0.25, 3, 1000.125, {}, {})",
        ticker, ms, ms, ms == 5 ? "NULL" : "0.1", ms));
  }
  // Not in key order, so that the newest-first list order is the insertion order's reverse.
  for (std::string_view ticker : {"MSFT", "AAPL", "ZZZ"}) {
    // The name holds a comma and double quotes, so CSV quoting and JSON escaping are compared
    // between the engines. {1} is the boolean literal the caller passes for each engine.
    inserts.push_back(
        fmt::format("INSERT INTO polygon_tickers (ticker, name, market, active, updated_at) "
                    "VALUES ('{0}', 'Name of {0}, \"Inc.\"', 'stocks', {1}, '2024-01-02 "
                    "03:04:05')",
                    ticker, yes));
  }
  return inserts;
}

class PgEndpointsTest : public EndpointTest {
 protected:
  // Starts PostgreSQL once for every test. A failure is stored in start_error_ instead of being
  // thrown, so each test then fails in SetUp with that message.
  static void SetUpTestSuite() {
    try {
      server_pg_ = std::make_unique<qv::testing::PostgresServer>();
    } catch (const std::exception& e) {
      start_error_ = e.what();
    }
  }
  static void TearDownTestSuite() { server_pg_.reset(); }

  void SetUp() override {
    // A fatal failure here skips the test body, which would otherwise dereference the null server.
    ASSERT_NE(server_pg_, nullptr) << start_error_;
    EndpointTest::SetUp();
    // A database of its own for each test.
    const std::string database = fmt::format("endpoints_{}", ++databases_);
    // The database is created through the server's default conninfo, because the new database
    // cannot be connected to before it exists.
    execPg(server_pg_->Conninfo(), "CREATE DATABASE " + database);
    conninfo_ = server_pg_->ConninfoFor(database);
    // Exactly two connections: PooledConnectionsTheServerClosedAreReplaced acquires both to make
    // every pooled connection idle before they are terminated.
    pool_ = std::make_shared<storage::PgConnectionPool>(conninfo_, 2);
  }

  void TearDown() override {
    server_.reset();  // before the pool its handlers share
  }

  // Opens its own connection for each statement, so no connection of pool_ is used. ASSERT only
  // returns from this helper, so a caller carries on after a failed open.
  static void execPg(const std::string& conninfo, const std::string& sql) {
    auto conn = storage::PgConnection::Open(conninfo);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    auto done = conn->Exec(sql);
    EXPECT_TRUE(done.ok()) << sql << ": " << done.error().Message();
  }

  void FillBoth() {
    // Each engine's own tables of the two kinds.
    for (const char* source_id : {"stockbarspolygon", "tickerslistpolygon"}) {
      // Dereferenced without a check, so both source ids must be registered with the controller.
      // One persistable supplies the DDL of both engines, so both tables come from the same
      // schema.
      const storage::FetcherPersistable& kind = *controller_->LookupPersistableProto(source_id);
      Exec(storage::SqliteCreateTableSql(kind));
      execPg(conninfo_, storage::PgCreateTableSql(kind.Schema(), kind.TableName()));
    }
    // Same rows in the same order for both engines. Only the boolean literal differs: 1 for
    // SQLite, true for PostgreSQL.
    for (const std::string& insert : rowInserts("1")) Exec(insert);
    for (const std::string& insert : rowInserts("true")) execPg(conninfo_, insert);
  }

  // Each request's answer from the SQLite file and from PostgreSQL.
  struct Answer {
    int status;
    std::string content_type;
    std::string body;
  };
  // All requests go first to the SQLite-backed server, then to a server restarted with the pool.
  // An empty query string means a GET; otherwise the string is POSTed as the body.
  std::vector<std::pair<Answer, Answer>> AnswersOfBoth(
      const std::vector<std::pair<std::string, std::string>>& requests) {
    std::vector<std::pair<Answer, Answer>> answers(requests.size());
    for (bool pg : {false, true}) {
      // Passing nullptr instead of pool_ makes the first round use the SQLite file. The time limit
      // here is zero seconds, unlike the 1 s of the timeout test.
      StartServer(std::chrono::seconds(0), {}, pg ? pool_ : nullptr);
      for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& [target, query] = requests[i];
        const qv::testing::HttpResponse response =
            query.empty() ? Get(target) : Request("POST", target, query);
        Answer& answer = pg ? answers[i].second : answers[i].first;
        // A missing content-type is stored as an empty string, so a header present on only one
        // side still shows up as a difference.
        answer = {response.status, response.Header("content-type").value_or(""), response.body};
      }
    }
    return answers;
  }

  // Each SQLite answer must be 200, so a request that fails on both engines cannot pass merely
  // because the two error answers match.
  void ExpectSameAnswers(const std::vector<std::pair<std::string, std::string>>& requests) {
    const auto answers = AnswersOfBoth(requests);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const auto& [sqlite, pg] = answers[i];
      const std::string what = requests[i].first + " " + requests[i].second;
      EXPECT_EQ(sqlite.status, 200) << what << ": " << sqlite.body;
      EXPECT_EQ(pg.status, sqlite.status) << what << ": " << pg.body;
      EXPECT_EQ(pg.content_type, sqlite.content_type) << what;
      EXPECT_EQ(pg.body, sqlite.body) << what;
    }
  }

  // Shared by every test of the suite; it stays null when starting PostgreSQL threw.
  static std::unique_ptr<qv::testing::PostgresServer> server_pg_;
  static std::string start_error_;
  // Numbers the per-test databases and is never reset during a run.
  static int databases_;
  std::string conninfo_;
  std::shared_ptr<storage::PgConnectionPool> pool_;
};

std::unique_ptr<qv::testing::PostgresServer> PgEndpointsTest::server_pg_;
std::string PgEndpointsTest::start_error_;
int PgEndpointsTest::databases_ = 0;

// Builds a /query body without escaping, so sql must hold no double quote or backslash. extra is
// spliced in after the sql member, for example ,"max_rows":3.
std::string query(std::string_view format, std::string_view sql, std::string_view extra = "") {
  return fmt::format(R"({{"format":"{}","sql":"{}"{}}})", format, sql, extra);
}

// A%252FB is decoded once as part of the request target and once more by the path parser, giving
// the ticker A/B. The lower-case aapl request compares how each engine treats the case of a
// ticker.
TEST_F(PgEndpointsTest, DataAndQueryEndpointsAnswerTheSameBytesOnBothDatabases) {
  FillBoth();
  const std::string bars = "/chronological/stockbarspolygon/";
  ExpectSameAnswers({
      {"/standard/stockbarspolygon", ""},
      {"/standard/stockbarspolygon?max_items=2", ""},
      {"/standard/stockbarspolygon?format=csv&max_items=4", ""},
      {"/standard/tickerslistpolygon", ""},
      {"/standard/tickerslistpolygon?format=csv&max_items=2", ""},
      {bars + "AAPL?format=json", ""},
      {bars + "AAPL?format=csv&from_when=2&to_when=9", ""},
      {bars + "A%252FB?format=json", ""},
      {bars + "aapl?format=csv", ""},
      // The bars of SQLite have an "id" column more: the columns are named.
      {"/query", query("json",
                       "select ticker, timestamp_ms, open, high, low, close, volume, vwap, "
                       "transactions from polygon_stock_bars order by ticker, timestamp_ms")},
      {"/query", query("csv",
                       "select ticker, close / 8 as eighth, vwap from polygon_stock_bars "
                       "order by timestamp_ms desc",
                       R"(,"max_rows":3)")},
      {"/query", query("json",
                       "with t as (select ticker, name, active from polygon_tickers) "
                       "select * from t order by ticker",
                       R"(,"max_rows":2)")},
      {"/query", query("csv", "select count(*) as n from polygon_tickers where active")},
      {"/coverage/stockbarspolygon", ""},
      {"/coverage/stockbarspolygon?format=csv&gaps=2&ticker=AAPL", ""},
      {"/coverage/stockbarspolygon?ticker=A%2FB", ""},
      {"/coverage/tickerslistpolygon", ""},
  });
}

// This runs before FillBoth, so every table is missing, and ExpectSameAnswers still requires
// SQLite to answer 200.
TEST_F(PgEndpointsTest, MissingTablesAnswerEmptyResultsAndRefusedSqlTheDatabasesMessage) {
  ExpectSameAnswers({
      {"/standard/stockbarspolygon", ""},
      {"/standard/tickerslistpolygon?format=csv", ""},
      {"/chronological/stockbarspolygon/AAPL?format=json", ""},
      {"/chronological/stockbarspolygon/AAPL?format=csv", ""},
      {"/coverage/stockbarspolygon", ""},
      {"/coverage/tickerslistpolygon?format=csv", ""},
  });

  FillBoth();
  // Each engine words its errors differently, so these answers are checked one by one instead of
  // being compared with each other.
  const auto answers = AnswersOfBoth({
      {"/query", query("json", "select nope from polygon_stock_bars")},
      {"/query", query("csv", "select * from no_such_table")},
  });
  EXPECT_EQ(answers[0].first.status, 400);
  EXPECT_EQ(answers[0].first.body, "no such column: nope\n");
  EXPECT_EQ(answers[0].second.status, 400);
  EXPECT_EQ(answers[0].second.body, "column \"nope\" does not exist\n");
  EXPECT_EQ(answers[1].second.status, 400);
  EXPECT_EQ(answers[1].second.body, "relation \"no_such_table\" does not exist\n");
}

// Runs two rounds, so the connections the pool opened as replacements in the first round are
// themselves terminated and replaced in the second.
TEST_F(PgEndpointsTest, PooledConnectionsTheServerClosedAreReplaced) {
  StartServer(std::chrono::seconds(0), {}, pool_);
  const std::string count = query("csv", "select 1 as one");
  for (int round = 0; round < 2; ++round) {
    // Both pooled connections are open and idle, then the server ends them (and waits until
    // they are gone).
    auto first = pool_->Acquire(*base::Context::Background());
    auto second = pool_->Acquire(*base::Context::Background());
    ASSERT_TRUE(first.ok() && second.ok());
    *first = storage::PgLease();
    *second = storage::PgLease();
    // Sent through a separate connection, which pg_backend_pid() excludes from the termination.
    execPg(conninfo_,
           "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE pid <> "
           "pg_backend_pid() AND datname = current_database() AND backend_type = 'client backend'");
    // This request answers 200 only if the pool notices that its connection was closed and opens a
    // new one.
    const qv::testing::HttpResponse response = Query(count);
    EXPECT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.body, "one\n1\n");
  }
}

// A 1 s limit against a 30 s sleep, so the answer has to come from the limit and not from the
// statement finishing.
TEST_F(PgEndpointsTest, QueryPastItsTimeLimitAnswers504AndTheServerStops) {
  StartServer(std::chrono::seconds(1), {}, pool_);
  const qv::testing::HttpResponse response =
      Query(query("json", "select pg_sleep(30) as slept_past_the_limit"));
  EXPECT_EQ(response.status, 504);
  EXPECT_EQ(response.body, "query time limit of 1 s exceeded\n");
  // The time limit is the server's statement timeout too, and the service's deadline is the
  // same: whichever fired, the statement ended before the answer was written.
  auto admin = storage::PgConnection::Open(conninfo_);
  ASSERT_TRUE(admin.ok());
  // The text of this count query also contains the matched words, which is why it excludes its own
  // pid.
  auto running = admin->Exec(
      "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
      "'%slept_past%' AND pid <> pg_backend_pid()");
  ASSERT_TRUE(running.ok()) << running.error().Message();
  EXPECT_EQ(running->Text(0, 0), "0");
}

}  // namespace
}  // namespace qv::endpoints::testing
