/*
 * Checks the PostgreSQL export against the SQLite export library. The same value rows go into an
 * SQLite file and a PostgreSQL table, and each read method's JSON and CSV output must equal the
 * SQLite rendering byte for byte. Further tests cover types SQLite lacks, refused statements and
 * the report fields they fill, rollback of session settings, deadlines and cancellation that must
 * end the statement on the server, writer failure, and output that arrives in several writes. The
 * fixture's pool is built for one connection, so IdleCount and OpenCount show whether a failed
 * export kept its connection or dropped it.
 */
#include "storage/postgres/pg_export.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "export/export_bridge.h"
#include "pg_server_fixture.h"
#include "storage/postgres/pg_sql_text.h"
#include "support/temp_dir.h"

namespace qv::storage {
namespace {

using ::testing::HasSubstr;
using testing::PgServerTest;
using ::testing::StartsWith;
using Format = PgExportRequest::Format;

// Collects the bytes; `on_write`, when set, runs on each Write and may fail it.
class StringWriter final : public exporter::ByteWriter {
 public:
  // writes is counted before the hook runs, so a call the hook fails still counts; the
  // writer-failure test expects exactly 1 for the first failing call.
  base::Result<void> Write(std::string_view bytes) override {
    ++writes;
    if (on_write) QV_RETURN_IF_ERROR(on_write());
    text.append(bytes);
    return {};
  }
  // Nothing is buffered: Write appends straight to text, so there is nothing to flush.
  base::Result<void> Flush() override { return {}; }

  std::string text;
  // Counts every Write call, failed ones included; the chunking test uses it to see that output
  // came in several pieces.
  int writes = 0;
  // When empty, Write only counts and appends; tests set it to cancel a context or return an error
  // in the middle of a stream.
  std::function<base::Result<void>()> on_write;
};

// One row of the value table, the same in both engines; nullopt is NULL.
struct ValueRow {
  // Each field fills the column of the same name in both tables; the id column is numbered by row
  // position instead.
  std::optional<std::int64_t> i;
  std::optional<double> r;
  std::optional<std::string> t;
  std::optional<bool> b;
  std::optional<std::string> x;  // bytes
};

// Gives the +Infinity and -Infinity rows below.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The rows mix integer extremes, doubles that are infinite, NaN or at the ends of the double
// range, NULLs in every column but id, and text with quotes, separators, line breaks, control
// characters and non-ASCII letters, so escaping in both JSON and CSV is compared against SQLite.
std::vector<ValueRow> valueRows() {
  using std::nullopt;
  // Row order sets the ids 1 to 16, and the queries order by id, so both engines return the rows
  // in this order.
  return {
      {0, 0.1, "plain", true, std::string("\x00\xff\x10", 3)},
      {-1, 1e20, "he said \"hi\", then left", false, ""},
      {std::numeric_limits<std::int64_t>::max(), 1e-7, "line\nbreak\r\nand\ttab", nullopt, nullopt},
      {std::numeric_limits<std::int64_t>::min(), 1.5e-7, "unicode é 日本 🎉", true, "\xde\xad"},
      {9007199254740993, 100.0, "control \x01\x1f\x7f \b\f back\\slash / 'quote'", false, "x"},
      {nullopt, 1234.0, "", nullopt, nullopt},
      {7, 0.001234, nullopt, true, nullopt},
      {8, 1e16, ",", false, nullopt},
      {9, 123456.789, "\"", true, nullopt},
      {10, kInf, "a,\"b\"\n", true, nullopt},
      {11, -kInf, " padded ", true, nullopt},
      {12, std::numeric_limits<double>::quiet_NaN(), "nan", true, nullopt},
      {13, 5e-324, "tiny", true, nullopt},
      {14, 1.7976931348623157e308, "huge", true, nullopt},
      {15, -2.5, "neg", true, nullopt},
      {16, nullopt, "null real", true, nullopt},
  };
}

// Builds PostgreSQL's hex input form for bytea: "\x", then two lowercase hex digits per byte, e.g.
// bytes 1 and 171 give "\x01ab".
std::string hex(std::string_view bytes) {
  std::string text = "\\x";
  // Reading as unsigned char keeps bytes of 0x80 and above positive, so each still prints as
  // exactly two digits.
  for (unsigned char c : bytes) text += fmt::format("{:02x}", c);
  return text;
}

// PostgreSQL's text input for a double, exact.
std::string pgDouble(double value) {
  // PostgreSQL reads NaN and the infinities only under these spelled-out words, which differ from
  // fmt's own "nan" and "inf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // fmt's "{}" prints the shortest text that reads back as the same double, e.g. 0.1 prints as
  // "0.1", so the server stores the very double bound into SQLite.
  return fmt::format("{}", value);
}

class PgExportTest : public PgServerTest {
 protected:
  void SetUp() override {
    PgServerTest::SetUp();
    // Built with 1 here, the tests expect at most one open connection, so a count of 0 means a
    // failed export dropped it and an idle count of 1 means it came back.
    pool_ = std::make_unique<PgConnectionPool>(Conninfo(), 1);
  }

  // The value table in an SQLite file and in PostgreSQL, named after the test.
  std::string fillBothEngines() {
    // Naming the table after the running test keeps tests apart on the server, which is shared by
    // the whole program.
    const std::string table =
        std::string("vals_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(sqlitePath().c_str(), &db), SQLITE_OK);
    // The SQLite table uses the same column names as the PostgreSQL one, so each query text runs
    // unchanged on both engines.
    EXPECT_EQ(sqlite3_exec(db,
                           ("CREATE TABLE " + table +
                            " (id INTEGER, i INTEGER, r REAL, t TEXT, b BOOLEAN, x BLOB)")
                               .c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Each column type here is the PostgreSQL type whose rendering must equal SQLite's for that
    // column.
    Exec("CREATE TABLE " + table +
         " (id bigint, i bigint, r double precision, t text, b boolean, x bytea)");
    PgConnection pg = Connect();
    sqlite3_stmt* insert = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, ("INSERT INTO " + table + " VALUES (?,?,?,?,?,?)").c_str(), -1,
                                 &insert, nullptr),
              SQLITE_OK);
    // Numbered from 1 and written to both engines, id is the only column never NULL and gives both
    // the same order.
    int id = 0;
    for (const ValueRow& row : valueRows()) {
      // reset makes the prepared insert runnable again after the previous step.
      sqlite3_reset(insert);
      // Every parameter returns to NULL, so a column this row leaves unset is NULL instead of the
      // previous row's value.
      sqlite3_clear_bindings(insert);
      sqlite3_bind_int(insert, 1, ++id);
      // PostgreSQL gets every value as a text parameter; a nullopt entry goes in as NULL.
      std::vector<std::optional<std::string>> params = {
          std::to_string(id), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
      if (row.i) {
        sqlite3_bind_int64(insert, 2, *row.i);
        params[1] = std::to_string(*row.i);
      }
      if (row.r) {
        sqlite3_bind_double(insert, 3, *row.r);
        // The exact text form keeps the PostgreSQL double equal to the one SQLite got, NaN and
        // infinities included.
        params[2] = pgDouble(*row.r);
      }
      if (row.t) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the binding does not depend on the
        // string's lifetime.
        sqlite3_bind_text(insert, 4, row.t->data(), static_cast<int>(row.t->size()),
                          SQLITE_TRANSIENT);
        params[3] = *row.t;
      }
      if (row.b) {
        // SQLite has no boolean storage, so true and false go in as 1 and 0; PostgreSQL gets its
        // own "t" and "f".
        sqlite3_bind_int(insert, 5, *row.b ? 1 : 0);
        params[4] = *row.b ? "t" : "f";
      }
      if (row.x) {
        sqlite3_bind_blob(insert, 6, row.x->data(), static_cast<int>(row.x->size()),
                          SQLITE_TRANSIENT);
        // Blob bytes reach PostgreSQL as hex text, which the bytea column reads back as the same
        // bytes, NULs included.
        params[5] = hex(*row.x);
      }
      // A finished insert steps to SQLITE_DONE; any other code means the row was not stored.
      EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
      // A failed insert reports the server's message but the loop goes on, so the remaining rows
      // still load.
      auto inserted = pg.ExecParams("INSERT INTO " + table + " VALUES ($1,$2,$3,$4,$5,$6)", params);
      EXPECT_TRUE(inserted.ok()) << inserted.error().Message();
    }
    // The statement is finalized before the database is closed.
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return table;
  }

  // The SQLite file lives in the fixture's temporary directory.
  std::string sqlitePath() const { return (dir_ / "values.db").string(); }

  // The export library's rendering of `sql` (with "?" parameters) on the SQLite file.
  std::string sqliteExport(Format format, const std::string& sql,
                           std::span<const exporter::BindArg> args = {}) {
    StringWriter out;
    const base::Result<void> result =
        format == Format::kJson ? exporter::StreamJSONSingle(out, sqlitePath(), sql, args)
                                : exporter::StreamCSVSingle(out, sqlitePath(), sql, true, args);
    // A failed SQLite export fails the test and names the query; whatever text was written so far
    // is still returned.
    EXPECT_TRUE(result.ok()) << sql << ": " << result.error().Message();
    return out.text;
  }

  base::Result<void> pgExport(const base::Context& ctx, PgExportRequest request,
                              exporter::ByteWriter& out, PgExportReport* report = nullptr) {
    // Acquiring waits under ctx; if no connection can be had, that error is returned before any
    // export starts.
    auto lease = pool_->Acquire(ctx);
    if (!lease.ok()) return lease.error();
    return StreamPgExport(ctx, *lease, request, out, report);
  }

  // The rendering of `sql` on PostgreSQL; a failure fails the test.
  std::string pgText(PgExportRequest request, PgReadMethod* used = nullptr) {
    StringWriter out;
    PgExportReport report;
    // The background context has no deadline, so only the request's own settings can stop the
    // statement.
    const base::Result<void> result = pgExport(*base::Context::Background(), request, out, &report);
    EXPECT_TRUE(result.ok()) << request.sql << ": " << result.error().Message();
    // Only callers that pass used get the method the export reports having chosen.
    if (used != nullptr) *used = report.method;
    return out.text;
  }

  // Whether the server stops running statements that contain `needle` within a while.
  bool serverStopsRunning(std::string_view needle) {
    // A separate connection does the watching, so the export's own connection plays no part in the
    // check.
    PgConnection admin = Connect();
    // The needle is also in this query's own text, so pid <> pg_backend_pid() keeps the check from
    // counting itself; tests use a column alias as the needle so it appears only in the statement
    // being watched.
    const std::string sql = fmt::format(
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> "
        "pg_backend_pid() AND query LIKE '%{}%'",
        needle);
    // Up to 1000 tries 10 ms apart, about ten seconds plus query time, before reporting that the
    // statement still runs.
    for (int attempt = 0; attempt < 1000; ++attempt) {
      auto running = admin.Exec(sql);
      // A failed check query is not an answer; it just counts as one more try.
      if (running.ok() && running->Text(0, 0) == "0") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  qv::testing::TempDir dir_;
  std::unique_ptr<PgConnectionPool> pool_;
};

// Every method must give SQLite's bytes for every query and format, and kAuto must choose binary
// COPY for these column types.
TEST_F(PgExportTest, EveryReadMethodRendersTheBytesTheSqliteExportRenders) {
  const std::string table = fillBothEngines();
  // The third query matches no rows, so the output for an empty result is compared too.
  const std::vector<std::string> queries = {
      "SELECT i, r, t, b, x FROM " + table + " ORDER BY id",
      // Column names that need quoting and escaping; a trailing semicolon and comment.
      "SELECT id AS \"we\"\"ird,name\", t AS \"é\", -r AS \"minus r\" FROM " + table +
          " ORDER BY id; -- done",
      "SELECT i FROM " + table + " WHERE id < 0",
  };
  for (const std::string& sql : queries) {
    for (Format format : {Format::kJson, Format::kCsv}) {
      // The SQLite rendering is made once per query and format and is reused for each method.
      const std::string expected = sqliteExport(format, sql);
      for (PgReadMethod method : {PgReadMethod::kAuto, PgReadMethod::kCopyBinary,
                                  PgReadMethod::kCopyText, PgReadMethod::kSingleRow}) {
        PgReadMethod used = PgReadMethod::kAuto;
        EXPECT_EQ(pgText({.format = format, .sql = sql, .method = method}, &used), expected)
            << sql << " method " << static_cast<int>(method);
        if (method == PgReadMethod::kAuto) {
          EXPECT_EQ(used, PgReadMethod::kCopyBinary);
        }
      }
    }
  }
}

// Parameters bound to "?" in SQLite and to numbered "$n" in PostgreSQL must select the same rows
// and render them alike.
TEST_F(PgExportTest, ParametersGiveTheRowsSqliteBindingGives) {
  const std::string table = fillBothEngines();
  const std::string sql = "SELECT id, t FROM " + table +
                          " WHERE (i = ? OR t = ? OR r < ?) AND id <= ? ORDER BY id LIMIT ?";
  // The SQLite arguments and the PostgreSQL parameters list the same values in the same order; the
  // 5 fills LIMIT.
  const exporter::BindArg args[] = {std::int64_t{0}, "unicode é 日本 🎉", -1e300, 20, 5};
  const std::vector<SqlValue> params = SqlArgs(0, "unicode é 日本 🎉", -1e300, 20, 5);
  // Each "?" becomes $1 to $5; asserting the count stops the test before the comparison if the
  // numbering went wrong.
  const NumberedPlaceholders numbered = NumberPlaceholders(sql);
  ASSERT_EQ(numbered.count, 5);
  for (Format format : {Format::kJson, Format::kCsv}) {
    EXPECT_EQ(pgText({.format = format, .sql = numbered.sql, .params = params}),
              sqliteExport(format, sql, args));
  }

  // Quotes in a text parameter stay inside its literal.
  const std::vector<SqlValue> quote = SqlArgs("it's'; SELECT 1; --", nullptr);
  // No format is given and the expected text is JSON; the quote, semicolon and comment come back
  // as data, and the NULL second parameter cast to bigint renders as null.
  EXPECT_EQ(pgText({.sql = "SELECT $1 AS t, $2::bigint AS n", .params = quote}),
            R"([{"t":"it's'; SELECT 1; --","n":null}])");
}

// Types SQLite lacks render from PostgreSQL's text: numeric keeps its digits (12.50), numeric NaN
// becomes null, numeric -Infinity becomes -1e999, bytea becomes 0x followed by hex, a boolean
// becomes 1, and arrays and json stay as PostgreSQL's text.
TEST_F(PgExportTest, OtherTypesRenderAsPostgresText) {
  const std::string sql =
      "SELECT 12.50::numeric AS n, 'NaN'::numeric AS nn, '-Infinity'::numeric AS ni, "
      "1.5::float4 AS f4, 0.1::float4 AS tenth, 7::int2 AS s, 8::int4 AS m, 26::oid AS o, "
      "'x'::varchar AS v, 'ab'::char(3) AS c, DATE '2024-01-02' AS d, "
      "TIMESTAMP '2024-01-02 03:04:05.5' AS ts, '{\"a\": [1, \"x\"]}'::json AS j, "
      "'00000000-0000-0000-0000-00000000002a'::uuid AS u, ARRAY[1, NULL] AS a, "
      "'\\x0aff'::bytea AS bin, true AS yes, NULL::date AS none, '-0'::float8 AS z";
  const std::string json =
      R"([{"n":12.50,"nn":null,"ni":-1e999,"f4":1.5,"tenth":0.1,"s":7,"m":8,"o":26,"v":"x",)"
      R"("c":"ab ","d":"2024-01-02","ts":"2024-01-02 03:04:05.5","j":"{\"a\": [1, \"x\"]}",)"
      R"("u":"00000000-0000-0000-0000-00000000002a","a":"{1,NULL}","bin":"0x0aff","yes":1,)"
      R"("none":null,"z":-0.0}])";
  const std::string csv =
      "n,nn,ni,f4,tenth,s,m,o,v,c,d,ts,j,u,a,bin,yes,none,z\n"
      "12.50,,-1e999,1.5,0.1,7,8,26,x,ab ,2024-01-02,2024-01-02 03:04:05.5,"
      "\"{\"\"a\"\": [1, \"\"x\"\"]}\",00000000-0000-0000-0000-00000000002a,\"{1,NULL}\",0x0aff,1,,"
      "-0.0\n";
  // Binary COPY is not among these methods, and kAuto is expected to choose text COPY for this mix
  // of types.
  for (PgReadMethod method :
       {PgReadMethod::kAuto, PgReadMethod::kCopyText, PgReadMethod::kSingleRow}) {
    PgReadMethod used = PgReadMethod::kAuto;
    EXPECT_EQ(pgText({.sql = sql, .method = method}, &used), json);
    if (method == PgReadMethod::kAuto) {
      EXPECT_EQ(used, PgReadMethod::kCopyText);
    }
    // In CSV a NULL is an empty field, and fields holding commas or quotes are quoted with their
    // quotes doubled.
    EXPECT_EQ(pgText({.format = Format::kCsv, .sql = sql, .method = method}), csv);
  }

  // float4 in binary: the value its shortest decimal text reads as.
  // (SQLite keeps no negative zero in a REAL column; PostgreSQL does, and it is written as such.)
  EXPECT_EQ(pgText({.sql = "SELECT 0.1::float4 AS f, 1e20::float4 AS g, 'NaN'::float4 AS n, "
                           "'-0'::float8 AS z",
                    .method = PgReadMethod::kCopyBinary}),
            R"([{"f":0.1,"g":1e20,"n":null,"z":-0.0}])");

  // What COPY does not take runs as it is.
  PgReadMethod used = PgReadMethod::kAuto;
  // COPY does not accept SHOW, so kAuto falls back to reading rows one at a time; the header comes
  // from the column name.
  EXPECT_EQ(pgText({.format = Format::kCsv, .sql = "SHOW bytea_output"}, &used),
            "bytea_output\nhex\n");
  EXPECT_EQ(used, PgReadMethod::kSingleRow);
  // Only the start of the plan is compared; its column is named QUERY PLAN.
  EXPECT_THAT(pgText({.sql = "EXPLAIN SELECT 1"}), StartsWith(R"([{"QUERY PLAN":"Result)"));
}

// Each refused statement must fail with the expected failure kind and server message, write
// nothing, and leave the one connection idle in the pool.
TEST_F(PgExportTest, RefusedStatementsAreToldApartAndTheConnectionIsKept) {
  Exec(
      "CREATE TABLE refusal_t (a bigint); INSERT INTO refusal_t VALUES (1), (0);"
      "CREATE SEQUENCE refusal_seq");
  struct Case {
    std::string sql;
    PgExportFailure failure;
    std::string message;
  };
  // Only the missing table maps to kMissingTable; syntax, permission, read-only, runtime and
  // multi-statement errors all map to kRefusedSql, and a statement returning no rows is refused
  // too.
  const std::vector<Case> cases = {
      {"SELEC 1", PgExportFailure::kRefusedSql, "syntax error at or near \"SELEC\""},
      {"SELECT nope FROM refusal_t", PgExportFailure::kRefusedSql,
       "column \"nope\" does not exist"},
      {"SELECT * FROM no_such_table", PgExportFailure::kMissingTable,
       "relation \"no_such_table\" does not exist"},
      {"SELECT nextval('refusal_seq')", PgExportFailure::kRefusedSql,
       "permission denied for sequence refusal_seq"},
      {"DELETE FROM refusal_t RETURNING a", PgExportFailure::kRefusedSql,
       "cannot execute DELETE in a read-only transaction"},
      {"SELECT 1 / a FROM refusal_t", PgExportFailure::kRefusedSql, "division by zero"},
      {"SELECT 1; SELECT 2", PgExportFailure::kRefusedSql,
       "cannot insert multiple commands into a prepared statement"},
      {"CREATE TABLE refusal_u (a int)", PgExportFailure::kRefusedSql,
       "the statement returns no rows"},
      {"SELECT $1", PgExportFailure::kRefusedSql, "there is no parameter $1"},
      // The test server's role is a superuser; a statement from outside never has its rights.
      {"SELECT pg_read_file('PG_VERSION')", PgExportFailure::kRefusedSql,
       "permission denied for function pg_read_file"},
  };
  for (const Case& c : cases) {
    StringWriter out;
    PgExportReport report;
    const base::Result<void> result =
        pgExport(*base::Context::Background(), {.sql = c.sql}, out, &report);
    ASSERT_FALSE(result.ok()) << c.sql;
    EXPECT_EQ(report.failure, c.failure) << c.sql << ": " << result.error().Message();
    EXPECT_EQ(report.server_message, c.message) << c.sql;
    EXPECT_EQ(report.bytes_written, 0u) << c.sql;
    EXPECT_EQ(out.text, "") << c.sql;
    // An idle count of 1 shows the connection went back to the pool after each refusal.
    EXPECT_EQ(pool_->IdleCount(), 1) << c.sql;
  }
  // Nothing was written, and the connection still answers.
  EXPECT_EQ(pgText({.sql = "SELECT count(*) AS n FROM refusal_t"}), R"([{"n":2}])");
}

// A session setting made by an exported statement must not reach the next export on the same
// connection.
TEST_F(PgExportTest, SettingsTheStatementChangesAreRolledBack) {
  EXPECT_EQ(pgText({.sql = "SELECT set_config('search_path', 'nowhere', false) AS s"}),
            R"([{"s":"nowhere"}])");
  // The next export sees search_path at its default again.
  EXPECT_EQ(pgText({.sql = "SHOW search_path"}), R"([{"search_path":"\"$user\", public"}])");
  // Session advisory locks outlive a rollback: they are let go as well.
  EXPECT_EQ(pgText({.sql = "SELECT 1 AS taken FROM (SELECT pg_advisory_lock(42)) AS l"}),
            R"([{"taken":1}])");
  // pg_locks lists locks of every session, so 0 advisory locks means the lock taken above was let
  // go.
  EXPECT_EQ(pgText({.sql = "SELECT count(*) AS n FROM pg_locks WHERE locktype = 'advisory'"}),
            R"([{"n":0}])");
  // One open connection shows the cleanup happened on the connection that was kept.
  EXPECT_EQ(pool_->OpenCount(), 1);
}

// Two deadlines give the same failure kind and error code but differ in what happens to the
// connection.
TEST_F(PgExportTest, DeadlinesStopTheStatementOnTheServer) {
  // The context's deadline: a cancel request, and the connection is not reused.
  {
    const auto ctx =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
    StringWriter out;
    PgExportReport report;
    const base::Result<void> result =
        pgExport(*ctx, {.sql = "SELECT pg_sleep(60) AS context_deadline"}, out, &report);
    ASSERT_FALSE(result.ok());
    // The 200 ms context deadline ends a 60 s sleep, reported as kTimeout.
    EXPECT_EQ(report.failure, PgExportFailure::kTimeout);
    EXPECT_TRUE(result.error().Is(base::ErrorCode::kDeadlineExceeded)) << result.error().Message();
    // The connection is closed instead of being returned, and the alias context_deadline lets
    // serverStopsRunning find the statement.
    EXPECT_EQ(pool_->OpenCount(), 0);
    EXPECT_TRUE(serverStopsRunning("context_deadline"));
  }
  // The statement timeout: the server's own, and the connection is kept.
  {
    StringWriter out;
    PgExportReport report;
    const base::Result<void> result = pgExport(
        *base::Context::Background(),
        {.sql = "SELECT pg_sleep(60)", .statement_timeout = std::chrono::milliseconds(100)}, out,
        &report);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(report.failure, PgExportFailure::kTimeout);
    EXPECT_TRUE(result.error().Is(base::ErrorCode::kDeadlineExceeded)) << result.error().Message();
    // This is the code the server reported when its statement timeout ended the sleep.
    EXPECT_EQ(report.sqlstate, "57014");
    // A timeout the server applied itself leaves the connection idle and reusable.
    EXPECT_EQ(pool_->IdleCount(), 1);
  }
}

TEST_F(PgExportTest, CancelAndWriterFailureStopTheStreamMidway) {
  // In the select list the function yields its rows one by one (in FROM it would gather them all
  // first).
  const std::string endless = "SELECT generate_series(1, 1000000000) AS streamed_rows";
  // Both streaming methods are checked for cancel and for writer failure.
  for (PgReadMethod method : {PgReadMethod::kCopyBinary, PgReadMethod::kSingleRow}) {
    // The context ends while rows stream.
    const auto ctx = base::Context::WithCancel(base::Context::Background());
    StringWriter cancelling;
    // The hook cancels the context on every write and lets the write succeed, so cancellation
    // arrives after output has begun.
    cancelling.on_write = [&]() -> base::Result<void> {
      ctx->Cancel();
      return {};
    };
    PgExportReport report;
    base::Result<void> result =
        pgExport(*ctx, {.sql = endless, .method = method}, cancelling, &report);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(report.failure, PgExportFailure::kCanceled);
    EXPECT_TRUE(result.error().Is(base::ErrorCode::kCanceled)) << result.error().Message();
    // Some bytes were written before the cancel was noticed.
    EXPECT_GT(report.bytes_written, 0u);
    EXPECT_EQ(pool_->OpenCount(), 0);
    // A canceled stream drops its connection, and the endless statement must also stop on the
    // server.
    EXPECT_TRUE(serverStopsRunning("streamed_rows"));

    // The output fails.
    StringWriter failing;
    // Every write fails, starting with the first.
    failing.on_write = []() -> base::Result<void> { return base::Error("client went away"); };
    result = pgExport(*base::Context::Background(), {.sql = endless, .method = method}, failing,
                      &report);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(report.failure, PgExportFailure::kWrite);
    // The writer's own message comes back unchanged, and a single Write call shows the export
    // stopped at the first failure.
    EXPECT_EQ(result.error().Message(), "client went away");
    EXPECT_EQ(failing.writes, 1);
    // A writer failure also drops the connection and must stop the statement on the server.
    EXPECT_EQ(pool_->OpenCount(), 0);
    EXPECT_TRUE(serverStopsRunning("streamed_rows"));
  }
}

// 200000 CSV rows without a header must reach the writer in more than five writes, with
// bytes_written matching what arrived.
TEST_F(PgExportTest, LargeResultsStreamInChunks) {
  StringWriter out;
  PgExportReport report;
  const base::Result<void> result =
      pgExport(*base::Context::Background(),
               {.format = Format::kCsv,
                .header = false,
                .sql = "SELECT g, (g / 2.0)::float8 AS half FROM generate_series(1, 200000) g"},
               out, &report);
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_GT(out.writes, 5);
  EXPECT_EQ(report.bytes_written, out.text.size());
  // A whole double keeps ".0", e.g. g = 2 gives half = 1.0.
  EXPECT_THAT(out.text, StartsWith("1,0.5\n2,1.0\n"));
  EXPECT_TRUE(out.text.ends_with("\n200000,100000.0\n"));
}

}  // namespace
}  // namespace qv::storage
