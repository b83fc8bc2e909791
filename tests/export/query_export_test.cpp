#include "export/query_export.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qv::exporter::detail {
namespace {

// One export's outcome as plain values: the status code, the output bytes copied into text, and
// the error message or an empty string.
struct Rendered {
  int code = 0;
  std::string text;
  std::string error;
};

class QueryExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // dir_ is constructed before SetUp runs, so the database lives in a directory belonging to
    // this test.
    path_ = (dir_ / "export.db").string();
    // t holds 1 to 4; several tests check that count(*) is still 4 to show that refused statements
    // changed nothing.
    Exec(
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE t (x INTEGER);"
        "INSERT INTO t VALUES (1), (2), (3), (4);");
  }

  void Exec(const std::string& sql) {
    // Each call opens and closes its own connection, so nothing from here stays open while
    // RunExport uses the file.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
  }

  Rendered Run(OutputFormat format, const std::string& sql, bool header = true,
               const std::vector<qv_bind>& binds = {}, long long timeout_ms = 0,
               long long memory_limit_bytes = 0) {
    ExportRequest request;
    request.timeout_ms = timeout_ms;
    request.memory_limit_bytes = memory_limit_bytes;
    request.format = format;
    // The request keeps raw pointers into path_ and sql, and both stay alive for the whole
    // RunExport call.
    request.db_path = path_.c_str();
    request.sql = sql.c_str();
    request.header = header;
    // An empty bind list is passed as a null pointer with a count of zero.
    request.binds = binds.empty() ? nullptr : binds.data();
    request.bind_count = binds.size();
    ExportOutcome outcome = RunExport(request);
    Rendered rendered;
    rendered.code = outcome.code;
    // A null output leaves text empty, as the failing-export tests expect.
    if (outcome.output) {
      rendered.text.assign(reinterpret_cast<const char*>(outcome.output.get()),
                           outcome.output_size);
    }
    rendered.error = outcome.error_text.value_or("");
    return rendered;
  }
  Rendered Csv(const std::string& sql, bool header = true, const std::vector<qv_bind>& binds = {}) {
    return Run(OutputFormat::kCsv, sql, header, binds);
  }
  Rendered Json(const std::string& sql, const std::vector<qv_bind>& binds = {}) {
    return Run(OutputFormat::kJson, sql, true, binds);
  }

  testing::TempDir dir_;
  std::string path_;
};

qv_bind DoubleBind(double value) {
  qv_bind bind{};
  bind.kind = QV_BIND_DOUBLE;
  bind.f64_ = value;
  return bind;
}

qv_bind TextBind(const std::string& text) {
  qv_bind bind{};
  bind.kind = QV_BIND_TEXT;
  // The bind points into the caller's string, which must outlive the export that reads it.
  bind.s_ptr = text.data();
  bind.s_len = text.size();
  return bind;
}

// One value per case: the SQL expression, its CSV field and its JSON value.
struct ValueCase {
  const char* expression;
  const char* csv;
  const char* json;
};

TEST_F(QueryExportTest, RendersEachKindOfValue) {
  const ValueCase cases[] = {
      {"NULL", "", "null"},
      {"3", "3", "3"},
      {"-9223372036854775808", "-9223372036854775808", "-9223372036854775808"},
      {"3.0", "3.0", "3.0"},
      {"0.0", "0.0", "0.0"},
      {"1.0", "1.0", "1.0"},
      {"1234.0", "1234.0", "1234.0"},
      {"1e15", "1000000000000000.0", "1000000000000000.0"},
      {"1e16", "1e16", "1e16"},
      {"1e-7", "1e-7", "1e-7"},
      {"1.5e-7", "1.5e-7", "1.5e-7"},
      {"0.001234", "0.001234", "0.001234"},
      {"0.00001234", "0.00001234", "0.00001234"},
      {"0.000001234", "1.234e-6", "1.234e-6"},
      {"0.5", "0.5", "0.5"},
      {"12.34", "12.34", "12.34"},
      {"-123456.789", "-123456.789", "-123456.789"},
      {"1.234e20", "1.234e20", "1.234e20"},
      {"0.1 + 0.2", "0.30000000000000004", "0.30000000000000004"},
      {"1e999", "1e999", "1e999"},
      {"-1e999", "-1e999", "-1e999"},
      {"'plain text'", "plain text", "\"plain text\""},
      {"'   '", "   ", "\"   \""},
      {"''", "", "\"\""},
      {"'a,\"b\"'", "\"a,\"\"b\"\"\"", "\"a,\\\"b\\\"\""},
      {"'say \"hi\"'", "\"say \"\"hi\"\"\"", "\"say \\\"hi\\\"\""},
      {"'x' || char(10) || 'y'", "\"x\ny\"", "\"x\\ny\""},
      {"'x' || char(13)", "\"x\r\"", "\"x\\r\""},
      {"'back\\slash/'", "back\\slash/", "\"back\\\\slash/\""},
      {"char(8, 9, 12, 1, 31, 127)", "\b\t\f\x01\x1f\x7f", "\"\\b\\t\\f\\u0001\\u001f\x7f\""},
      {"'é€😀'", "é€😀", "\"é€😀\""},
      {"CAST(X'61ff' AS TEXT)", "a\xff", "\"0x61ff\""},
      {"CAST(X'eda080' AS TEXT)", "\xed\xa0\x80", "\"0xeda080\""},  // a surrogate
      {"X'00ff'", "0x00ff", "\"0x00ff\""},
      {"X''", "0x", "\"0x\""},
      {"X'2c22'", "0x2c22", "\"0x2c22\""},  // never quoted, whatever the bytes
  };
  for (const ValueCase& c : cases) {
    const std::string sql = std::string("SELECT ") + c.expression + " AS v";
    // CSV runs without a header, so its output is just the field and a newline; JSON always names
    // the column.
    const Rendered csv = Csv(sql, /*header=*/false);
    ASSERT_EQ(csv.code, QV_OK) << sql;
    EXPECT_EQ(csv.text, std::string(c.csv) + "\n") << sql;
    const Rendered json = Json(sql);
    ASSERT_EQ(json.code, QV_OK) << sql;
    EXPECT_EQ(json.text, std::string("[{\"v\":") + c.json + "}]") << sql;
  }
}

TEST_F(QueryExportTest, NegativeZeroKeepsItsSign) {
  // The value is bound as a double, so its sign bit reaches the writer.
  EXPECT_EQ(Csv("SELECT ?", false, {DoubleBind(-0.0)}).text, "-0.0\n");
  EXPECT_EQ(Json("SELECT ? AS z", {DoubleBind(-0.0)}).text, "[{\"z\":-0.0}]");
}

TEST_F(QueryExportTest, RowsColumnsAndHeaders) {
  const char* sql =
      "SELECT x, x * 1.5 AS \"half, again\", NULL AS n FROM t WHERE x <= 2 ORDER BY x";
  // The alias is quoted in the header because of its comma, NULL leaves an empty field, and 2 ×
  // 1.5 keeps its ".0" as a REAL.
  EXPECT_EQ(Csv(sql).text, "x,\"half, again\",n\n1,1.5,\n2,3.0,\n");
  EXPECT_EQ(Json(sql).text,
            "[{\"x\":1,\"half, again\":1.5,\"n\":null},{\"x\":2,\"half, again\":3.0,\"n\":null}]");
  // A repeated alias is a repeated key.
  EXPECT_EQ(Json("SELECT 1 AS k, 2 AS k").text, "[{\"k\":1,\"k\":2}]");
}

TEST_F(QueryExportTest, EmptyResults) {
  // The header is still written when no row comes back.
  EXPECT_EQ(Csv("SELECT x, x AS y FROM t WHERE x > 9").text, "x,y\n");
  const Rendered bare = Csv("SELECT x FROM t WHERE x > 9", false);
  EXPECT_EQ(bare.code, QV_OK);
  EXPECT_EQ(bare.text, "");
  EXPECT_EQ(Json("SELECT x FROM t WHERE x > 9").text, "[]");
}

TEST_F(QueryExportTest, InvalidUtf8InBindsBecomesReplacementCharacter) {
  const std::string broken =
      "a\xff"
      "b";
  // hex() shows the bytes SQLite received: the bad 0xff arrived as EF BF BD, U+FFFD, between 61
  // and 62.
  EXPECT_EQ(Csv("SELECT hex(?)", false, {TextBind(broken)}).text, "61EFBFBD62\n");
}

TEST_F(QueryExportTest, OnlyOneStatementIsAccepted) {
  struct Case {
    const char* sql;
    int code;
  };
  // After the one statement, semicolons, whitespace and comments (complete or unterminated) are
  // accepted. Any further token, or no statement at all, is a prepare error.
  const Case cases[] = {
      {"SELECT 1;", QV_OK},
      {"SELECT 1 ;;  -- trailing comment\n/* and block */ ;", QV_OK},
      {"SELECT 1; /* unterminated", QV_OK},
      // SQLite skips all of isspace() between statements, the vertical tab included.
      {"SELECT 1;\v", QV_OK},
      {"SELECT 1; \v\f\r\n", QV_OK},
      {"\v SELECT 1", QV_OK},
      // After a comment SQLite's tokenizer takes a vertical tab for an unknown token.
      {"SELECT 1; /* c */\v", QV_ERR_PREPARE},
      {"SELECT 1;\v SELECT 2", QV_ERR_PREPARE},
      {"SELECT 1; SELECT 2", QV_ERR_PREPARE},
      {"SELECT 1; -- c\n SELECT 2", QV_ERR_PREPARE},
      {"SELECT 1; - 1", QV_ERR_PREPARE},
      {"", QV_ERR_PREPARE},
      {"  -- nothing but a comment", QV_ERR_PREPARE},
  };
  for (const Case& c : cases) {
    const Rendered json = Json(c.sql);
    EXPECT_EQ(json.code, c.code) << c.sql;
    if (c.code == QV_ERR_PREPARE) {
      // rfind from position 0 can only match at the start, so this checks that the message begins
      // with the prefix.
      EXPECT_EQ(json.error.rfind("prepare error: ", 0), 0u) << json.error;
    }
  }
}

TEST_F(QueryExportTest, RefusesWhatUntrustedSqlMustNotDo) {
  Exec("CREATE TABLE other (y)");
  const std::string attach = "ATTACH DATABASE '" + (dir_ / "side.db").string() + "' AS side";
  const char* refused[] = {
      attach.c_str(),
      "SELECT load_extension('/nonexistent/ext')",
      "SELECT LOAD_EXTENSION('/nonexistent/ext', 'entry')",
      "INSERT INTO t VALUES (5)",
      "DELETE FROM t",
      "UPDATE t SET x = 0",
      "CREATE TEMP TABLE scratch (z)",
      "CREATE TEMP VIEW v AS SELECT 1",
      "DROP TABLE other",
  };
  for (const char* sql : refused) {
    const Rendered json = Json(sql);
    EXPECT_EQ(json.code, QV_ERR_PREPARE) << sql;
    EXPECT_EQ(json.error.rfind("prepare error: not authorized", 0), 0u)
        << sql << ": " << json.error;
  }
  // The ATTACH was refused before SQLite could create the side file.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "side.db"));
  // The schema table is not the user's to write either, however the statement is put.
  for (const char* sql :
       {"UPDATE sqlite_master SET sql = 'x'", "UPDATE main.sqlite_master SET name = 'u'",
        "DELETE FROM sqlite_master"}) {
    // Any failing code is accepted here; the listing below shows that both table names are
    // unchanged.
    EXPECT_NE(Json(sql).code, QV_OK) << sql;
  }
  EXPECT_EQ(Csv("SELECT name FROM sqlite_master ORDER BY name", false).text, "other\nt\n");

  // The two-argument fts3_tokenizer() would read a raw pointer from SQL; it is switched off.
  const Rendered tokenizer = Json("SELECT fts3_tokenizer('simple', X'0000000000000000')");
  EXPECT_NE(tokenizer.code, QV_OK);
  // t still holds its four rows, so the refused INSERT, DELETE and UPDATE wrote nothing.
  EXPECT_EQ(Csv("SELECT count(*) FROM t", false).text, "4\n");
}

// Table-valued functions only read: the built-in JSON and pragma tables answer.
TEST_F(QueryExportTest, TableValuedFunctionsRead) {
  EXPECT_EQ(Csv("SELECT key, value FROM json_each('[1,2]')", false).text, "0,1\n1,2\n");
  EXPECT_EQ(Csv("SELECT name FROM pragma_table_info('t')", false).text, "x\n");
  EXPECT_EQ(Csv("SELECT j.value FROM t, json_each('[10]') j WHERE t.x = 1", false).text, "10\n");
}

TEST_F(QueryExportTest, PragmasMayReadButNeverSet) {
  // The allowed list mixes schema reads, an integrity check and bare getters of settings whose
  // setter forms are refused below.
  const char* allowed[] = {
      "PRAGMA table_info(t)",     "PRAGMA main.table_info('t')", "PRAGMA table_xinfo = t",
      "PRAGMA index_list(t)",     "PRAGMA integrity_check(5)",   "PRAGMA cache_size",
      "PRAGMA main.journal_mode", "PRAGMA hard_heap_limit",
  };
  for (const char* sql : allowed) EXPECT_EQ(Json(sql).code, QV_OK) << sql;
  EXPECT_EQ(Csv("PRAGMA table_info(t)").text,
            "cid,name,type,notnull,dflt_value,pk\n0,x,INTEGER,0,,0\n");

  const std::string temp_dir = "PRAGMA temp_store_directory = '" + (dir_ / "none").string() + "'";
  const char* refused[] = {
      "PRAGMA hard_heap_limit=200000",
      "PRAGMA \"soft_heap_limit\"(100000)",
      temp_dir.c_str(),
      "PRAGMA cache_size(-5)",
      "PRAGMA main.cache_size = 10",
      "PRAGMA query_only = 0",
      "PRAGMA optimize",
      "PRAGMA OPTIMIZE(0x10002)",
      "PRAGMA wal_checkpoint",
      "PRAGMA main.wal_checkpoint(TRUNCATE)",
      "PRAGMA shrink_memory",
      "PRAGMA incremental_vacuum",
  };
  for (const char* sql : refused) {
    const Rendered json = Json(sql);
    EXPECT_EQ(json.code, QV_ERR_PREPARE) << sql;
    // Unlike the earlier prefix check, this message must match exactly, with nothing after "not
    // authorized".
    EXPECT_EQ(json.error, "prepare error: not authorized") << sql;
  }
  // The table-valued forms are refused as well, when the pragma runs.
  const Rendered optimize = Json("SELECT * FROM pragma_optimize");
  // The table-valued form is refused at step rather than at prepare, so it gets QV_ERR_STEP and a
  // "query error: " prefix.
  EXPECT_EQ(optimize.code, QV_ERR_STEP);
  EXPECT_EQ(optimize.error, "query error: not authorized");

  // Nothing leaked into the process: no heap limit, and exports still work.
  EXPECT_EQ(sqlite3_hard_heap_limit64(-1), 0);
  EXPECT_EQ(sqlite3_soft_heap_limit64(-1), 0);
  EXPECT_EQ(Csv("SELECT count(*) FROM t", false).text, "4\n");
}

TEST_F(QueryExportTest, OversizedValuesFailAtOnce) {
  // A zeroblob of 67108864 bytes is accepted below while one byte more is refused; hex of 40000000
  // bytes would be 80000000 characters and is refused too.
  const char* too_big[] = {
      "SELECT randomblob(1e9)",
      "SELECT zeroblob(67108865)",
      "SELECT hex(zeroblob(40000000))",
  };
  for (const char* sql : too_big) {
    const Rendered json = Json(sql);
    EXPECT_EQ(json.code, QV_ERR_STEP) << sql;
    EXPECT_EQ(json.error, "query error: string or blob too big") << sql;
  }
  EXPECT_EQ(Csv("SELECT length(zeroblob(67108864))", false).text, "67108864\n");
}

// Work inside one function call, where the time limit is not checked between steps, still stops
// at the limit or is refused at once.
TEST_F(QueryExportTest, RunawayFunctionCallsStopAtTheLimitOrAreRefused) {
  struct Case {
    const char* sql;
    int code;
    const char* error;
  };
  const Case cases[] = {
      {"SELECT printf('%.*c', 3000000, 'a') LIKE '%' || printf('%.*c', 10000, 'a') || 'b'",
       QV_ERR_DEADLINE_EXCEEDED, "query time limit of 300 ms exceeded"},
      {"SELECT printf('%.*c', 3000000, 'a') GLOB '*' || printf('%.*c', 10000, 'a') || 'b'",
       QV_ERR_DEADLINE_EXCEEDED, "query time limit of 300 ms exceeded"},
      {"SELECT length(printf('%.*c', 2147483647, 'x'))", QV_ERR_STEP,
       "query error: printf() would do 2147483647 steps, more than one call may do (134217728)"},
  };
  for (const Case& c : cases) {
    // A timeout of 300 ms, with the memory limit left at zero.
    const Rendered json = Run(OutputFormat::kJson, c.sql, true, {}, 300);
    EXPECT_EQ(json.code, c.code) << c.sql;
    EXPECT_EQ(json.error, c.error) << c.sql;
  }
}

// A row of many large values stops once the process's SQLite memory passes the limit, before
// the row is complete.
TEST_F(QueryExportTest, AQueryPastTheMemoryLimitStops) {
  std::string sql = "SELECT randomblob(2000000)";
  // That makes 60 columns of 2,000,000 bytes each, about 120 MB in a single row.
  for (int i = 1; i < 60; ++i) sql += ", randomblob(2000000)";
  // The limit sits 20 MiB above what SQLite already uses, so the row passes it well before all 60
  // blobs are made.
  const long long limit = sqlite3_memory_used() + (20LL << 20);
  const Rendered json = Run(OutputFormat::kJson, sql, true, {}, 0, limit);
  EXPECT_EQ(json.code, QV_ERR_MEMORY_LIMIT);
  EXPECT_EQ(json.error, "query memory limit of " + std::to_string(limit) + " bytes exceeded");
  // No partial JSON is returned when the limit is hit.
  EXPECT_EQ(json.text, "");
  // The same limit still lets a small query through, so it ends only the query that passed it.
  EXPECT_EQ(Run(OutputFormat::kCsv, "SELECT count(*) FROM t", false, {}, 0, limit).text, "4\n");
}

TEST_F(QueryExportTest, AFailingStepFailsTheCallInsteadOfTruncating) {
  const char* sql =
      "SELECT CASE WHEN x < 3 THEN x ELSE abs(-9223372036854775808) END AS v FROM t ORDER BY x";
  const Rendered csv = Csv(sql);
  EXPECT_EQ(csv.code, QV_ERR_STEP);
  EXPECT_EQ(csv.text, "");
  const Rendered json = Json(sql);
  EXPECT_EQ(json.code, QV_ERR_STEP);
  EXPECT_EQ(json.error, "query error: integer overflow");
}

TEST_F(QueryExportTest, OutputsLargerThanTheInitialBufferStayWhole) {
  // About 24 MiB of rows, so the working buffer grows twice and the pages are handed over.
  const char* rows =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400000) "
      "SELECT i, printf('%050d', i) AS padded FROM n";
  const Rendered csv = Csv(rows);
  ASSERT_EQ(csv.code, QV_OK);
  size_t expected_size = std::string("i,padded\n").size();
  // Each row is the digits of i, a comma, 50 padded characters and a newline, so its length is the
  // digit count plus 52.
  for (int i = 1; i <= 400000; ++i) expected_size += std::to_string(i).size() + 52;
  EXPECT_EQ(csv.text.size(), expected_size);
  EXPECT_EQ(csv.text.substr(0, 9), "i,padded\n");
  // The last row is 58 bytes: "400000,", then 44 zeros and 400000 filling the 50 characters, then
  // the newline.
  EXPECT_EQ(csv.text.substr(csv.text.size() - 58), "400000," + std::string(44, '0') + "400000\n");

  // One value far larger than the buffer: a 20 MB BLOB becomes 40 MB of hex.
  const Rendered blob = Json("SELECT zeroblob(20000000) AS b");
  ASSERT_EQ(blob.code, QV_OK);
  // That is 40,000,012 bytes in all: the 7 characters up to the value's opening quote, "0x",
  // 40,000,000 hex digits, and the 3-character close.
  ASSERT_EQ(blob.text.size(), 8 + 2 + 40000000 + 2);
  EXPECT_EQ(blob.text.substr(0, 11), "[{\"b\":\"0x00");
  EXPECT_EQ(blob.text.substr(blob.text.size() - 6), "000\"}]");
}

}  // namespace
}  // namespace qv::exporter::detail
