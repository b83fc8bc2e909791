#include "storage/postgres/pg_connection.h"

#include "support/postgres_server.h"

namespace qv::storage {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::PostgresServer;

// One server for the whole program; each test works in tables of its own.
class PgConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      server_ = std::make_unique<PostgresServer>();
      std::cout << "PostgreSQL test server started in " << server_->StartDuration().count()
                << " ms\n";
    } catch (const std::exception& e) {
      start_error_ = e.what();
    }
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ASSERT_NE(server_, nullptr) << start_error_;
    auto conn = PgConnection::Open(server_->Conninfo());
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    conn_.emplace(std::move(conn).value());
  }

  PgResult exec(std::string_view sql) {
    auto result = conn_->Exec(sql);
    EXPECT_TRUE(result.ok()) << sql << ": " << result.error().Message();
    return result.ok() ? std::move(result).value() : PgResult(nullptr);
  }

  std::int64_t queryInt(std::string_view sql) {
    PgResult result = exec(sql);
    auto value = result.Int64(0, 0);
    EXPECT_TRUE(value.ok()) << sql;
    return value.ok() ? *value : -1;
  }

  static std::unique_ptr<PostgresServer> server_;
  static std::string start_error_;
  std::optional<PgConnection> conn_;
};

std::unique_ptr<PostgresServer> PgConnectionTest::server_;
std::string PgConnectionTest::start_error_;

TEST_F(PgConnectionTest, QueryResultsReadAsTypedValues) {
  PgResult result = exec(
      "SELECT 9007199254740993::bigint AS big, 2.5::float8 AS ratio, 'AAPL' AS ticker, "
      "NULL::bigint AS missing, 'x1' AS not_number FROM generate_series(1, 3)");
  EXPECT_EQ(result.Rows(), 3);
  ASSERT_EQ(result.Columns(), 5);
  EXPECT_EQ(result.ColumnName(2), "ticker");
  EXPECT_EQ(*result.Int64(2, 0), 9007199254740993);
  EXPECT_EQ(*result.Double(0, 1), 2.5);
  EXPECT_EQ(result.Text(1, 2), "AAPL");
  EXPECT_FALSE(result.IsNull(0, 2));
  EXPECT_TRUE(result.IsNull(0, 3));

  auto null_number = result.Int64(0, 3);
  ASSERT_FALSE(null_number.ok());
  EXPECT_THAT(null_number.error().Message(), HasSubstr("missing"));
  EXPECT_FALSE(result.Int64(0, 4).ok());
  EXPECT_FALSE(result.Int64(0, 1).ok());  // "2.5" is no integer
  EXPECT_FALSE(result.Double(0, 2).ok());
}

TEST_F(PgConnectionTest, FailingStatementReportsServerMessageAndConnectionStaysUsable) {
  auto missing = conn_->Exec("SELECT * FROM no_such_table");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(), HasSubstr("relation \"no_such_table\" does not exist"));

  auto syntax = conn_->ExecParams("SELEC $1", std::vector<std::optional<std::string>>{"1"});
  ASSERT_FALSE(syntax.ok());
  EXPECT_THAT(syntax.error().Message(), HasSubstr("syntax error"));

  EXPECT_EQ(queryInt("SELECT 7"), 7);
}

TEST_F(PgConnectionTest, ExecParamsRoundTripsTextAndNull) {
  const std::string text = "it's \"quoted\"; DROP TABLE x; -- ünïcödé \\ $1";
  const std::vector<std::optional<std::string>> params = {text, std::nullopt, "42", ""};
  PgResult result = [&] {
    auto r = conn_->ExecParams("SELECT $1::text, $2::text, $3::bigint + 1, $4::text", params);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return std::move(r).value();
  }();
  EXPECT_EQ(result.Text(0, 0), text);
  EXPECT_TRUE(result.IsNull(0, 1));
  EXPECT_EQ(*result.Int64(0, 2), 43);
  EXPECT_FALSE(result.IsNull(0, 3));  // an empty string is not NULL
  EXPECT_EQ(result.Text(0, 3), "");

  exec("CREATE TABLE params_t (k TEXT PRIMARY KEY, v TEXT)");
  auto inserted =
      conn_->ExecParams("INSERT INTO params_t VALUES ($1, $2), ($3, $4)",
                        std::vector<std::optional<std::string>>{"a", std::nullopt, "b", text});
  ASSERT_TRUE(inserted.ok()) << inserted.error().Message();
  EXPECT_EQ(inserted->AffectedRows(), 2);
  EXPECT_EQ(queryInt("SELECT count(*) FROM params_t WHERE v IS NULL"), 1);
}

// Streams `count` bars of `ticker` from `first` on through COPY into a staging table and upserts
// them into the bars table in one statement; close is `i + close_offset`.
void upsertBars(PgConnection& conn, const std::string& ticker, std::int64_t first,
                std::int64_t count, double close_offset) {
  auto staging = conn.Exec("CREATE TEMP TABLE staging (LIKE bars) ON COMMIT DROP");
  ASSERT_TRUE(staging.ok()) << staging.error().Message();
  std::int64_t next = first;
  const std::int64_t end = first + count;
  auto copied =
      conn.CopyIn("COPY staging (ticker, timestamp_ms, close, volume) FROM STDIN",
                  [&](std::string& chunk) -> base::Result<bool> {
                    for (int i = 0; i < 5000 && next < end; ++i, ++next) {
                      fmt::format_to(std::back_inserter(chunk), "{}\t{}\t{}\t\\N\n", ticker,
                                     next * 60000, static_cast<double>(next) + close_offset);
                    }
                    return next < end;
                  });
  ASSERT_TRUE(copied.ok()) << copied.error().Message();
  EXPECT_EQ(*copied, count);
  auto upserted = conn.Exec(
      "INSERT INTO bars SELECT * FROM staging "
      "ON CONFLICT (ticker, timestamp_ms) DO UPDATE SET close = excluded.close, "
      "volume = excluded.volume");
  ASSERT_TRUE(upserted.ok()) << upserted.error().Message();
  EXPECT_EQ(upserted->AffectedRows(), count);
}

TEST_F(PgConnectionTest, CopyThenUpsertUpdatesOverlapWithoutDuplicates) {
  exec(
      "CREATE TABLE bars (ticker TEXT NOT NULL, timestamp_ms BIGINT NOT NULL, close DOUBLE "
      "PRECISION NOT NULL, volume DOUBLE PRECISION, PRIMARY KEY (ticker, timestamp_ms))");
  for (const auto& [first, offset] : {std::pair<std::int64_t, double>{0, 0.5}, {50000, 0.25}}) {
    exec("BEGIN");
    upsertBars(*conn_, "AAPL", first, 100000, offset);
    exec("COMMIT");
  }

  EXPECT_EQ(queryInt("SELECT count(*) FROM bars"), 150000);
  EXPECT_EQ(queryInt("SELECT count(DISTINCT (ticker, timestamp_ms)) FROM bars"), 150000);
  // The first batch's rows the second did not touch keep their values; the overlap and the rest
  // carry the second batch's.
  EXPECT_EQ(queryInt("SELECT count(*) FROM bars WHERE close = timestamp_ms / 60000 + 0.5"), 50000);
  EXPECT_EQ(queryInt("SELECT count(*) FROM bars WHERE close = timestamp_ms / 60000 + 0.25"),
            100000);
  EXPECT_EQ(queryInt("SELECT min(timestamp_ms) / 60000 FROM bars WHERE close = timestamp_ms / "
                     "60000 + 0.25"),
            50000);
  EXPECT_EQ(queryInt("SELECT count(*) FROM bars WHERE volume IS NOT NULL"), 0);
}

TEST_F(PgConnectionTest, CopyCsvAndCopyFailures) {
  exec("CREATE TABLE quotes (ticker TEXT PRIMARY KEY, name TEXT, price DOUBLE PRECISION)");
  const std::string csv = "MSFT,\"Microsoft, Inc.\",410.5\nXYZ,,\n";
  auto copied = conn_->CopyIn("COPY quotes FROM STDIN (FORMAT csv)", [&](std::string& chunk) {
    chunk = csv;
    return base::Result<bool>(false);
  });
  ASSERT_TRUE(copied.ok()) << copied.error().Message();
  EXPECT_EQ(*copied, 2);
  PgResult rows = exec("SELECT name, price FROM quotes ORDER BY ticker");
  EXPECT_EQ(rows.Text(0, 0), "Microsoft, Inc.");
  EXPECT_TRUE(rows.IsNull(1, 0));
  EXPECT_TRUE(rows.IsNull(1, 1));

  // A row the server rejects: its message, and nothing of the COPY stays.
  auto bad_row = conn_->CopyIn("COPY quotes FROM STDIN (FORMAT csv)", [](std::string& chunk) {
    chunk = "AAA,a,1\nBBB,b,not-a-price\n";
    return base::Result<bool>(false);
  });
  ASSERT_FALSE(bad_row.ok());
  EXPECT_THAT(bad_row.error().Message(), HasSubstr("invalid input syntax for type double"));

  // A producer that fails part-way aborts the COPY with its own error.
  int calls = 0;
  auto aborted =
      conn_->CopyIn("COPY quotes FROM STDIN", [&](std::string& chunk) -> base::Result<bool> {
        if (++calls == 2) return base::Error("source file vanished");
        chunk = "CCC\tc\t3\n";
        return true;
      });
  ASSERT_FALSE(aborted.ok());
  EXPECT_THAT(aborted.error().Message(), HasSubstr("source file vanished"));

  auto not_copy = conn_->CopyIn("SELECT 1", [](std::string&) { return base::Result<bool>(false); });
  ASSERT_FALSE(not_copy.ok());
  EXPECT_EQ(queryInt("SELECT count(*) FROM quotes"), 2);
}

TEST_F(PgConnectionTest, CancelFromAnotherThreadStopsRunningStatement) {
  auto watcher = PgConnection::Open(server_->Conninfo());
  ASSERT_TRUE(watcher.ok()) << watcher.error().Message();

  std::optional<base::Result<PgResult>> slept;
  std::thread sleeper([&] { slept.emplace(conn_->Exec("SELECT pg_sleep(30)")); });
  // Cancel only once the server runs the statement, so the request cannot arrive early.
  for (int i = 0; i < 1000; ++i) {
    auto running = watcher->Exec(
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query = 'SELECT "
        "pg_sleep(30)'");
    ASSERT_TRUE(running.ok()) << running.error().Message();
    if (*running->Int64(0, 0) == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto canceled = conn_->Cancel();
  sleeper.join();

  ASSERT_TRUE(canceled.ok()) << canceled.error().Message();
  ASSERT_TRUE(slept.has_value());
  ASSERT_FALSE(slept->ok());
  EXPECT_THAT(slept->error().Message(), HasSubstr("canceling statement due to user request"));
  EXPECT_EQ(queryInt("SELECT 1"), 1);
}

TEST_F(PgConnectionTest, FailedConnectionsNeverShowThePassword) {
  exec(fmt::format("CREATE ROLE alice LOGIN PASSWORD 'right-horse' IN ROLE {}",
                   PostgresServer::kPasswordGroup));
  const std::string socket_dir = server_->SocketDir().string();
  const std::string good = fmt::format("host={} dbname={} user=alice password=right-horse",
                                       socket_dir, PostgresServer::kDatabase);
  ASSERT_TRUE(PgConnection::Open(good).ok());

  struct Case {
    std::string conninfo;
    std::string_view expected;
    std::string_view secret;
  };
  const Case kCases[] = {
      {fmt::format("host={} dbname={} user=alice password=wrong-battery", socket_dir,
                   PostgresServer::kDatabase),
       "password authentication failed for user \"alice\"", "wrong-battery"},
      {fmt::format("postgresql://alice:wrong-staple@/{}?host={}", PostgresServer::kDatabase,
                   socket_dir),
       "password authentication failed", "wrong-staple"},
      {fmt::format("host={} dbname=no_such_db user=alice password='right-horse'", socket_dir),
       "database \"no_such_db\" does not exist", "right-horse"},
      {"postgresql://alice:bad%zzsecret@localhost/db", "percent", "zzsecret"},
  };
  for (const auto& c : kCases) {
    auto conn = PgConnection::Open(c.conninfo);
    ASSERT_FALSE(conn.ok()) << c.conninfo;
    EXPECT_THAT(conn.error().Message(), HasSubstr(c.expected)) << c.conninfo;
    EXPECT_THAT(conn.error().Message(), Not(HasSubstr(c.secret))) << c.conninfo;
  }
}

}  // namespace
}  // namespace qv::storage
