/*
 * Drives the /query endpoint end to end through the shared endpoint fixture. Each case posts a
 * JSON body and checks the status, content type and body, which shows the first step that refused
 * it: body decoding, the format, the SQL screen, or the database. Further tests check that only
 * POST is accepted and that refused SQL is logged as a warning with the engine's return code and
 * prepare error.
 */
#include "server/endpoints/sql_query_handler.h"

#include <gtest/gtest.h>

#include <string>

#include "endpoint_fixture.h"
#include "log/logger.h"
#include "support/log_capture.h"

namespace qv::endpoints::testing {
namespace {

constexpr std::string_view kQueryJson = "application/json; charset=utf-8";
constexpr std::string_view kQueryCsv = "text/csv; charset=utf-8";
constexpr std::string_view kQueryText = "text/plain; charset=utf-8";
constexpr std::string_view kInvalid = "invalid JSON body\n";

// Escapes quotes, backslashes, newlines and tabs, so any SQL text becomes a valid JSON string.
// extra is appended before the closing brace, as in ,"max_rows":2.
std::string body(std::string_view format, std::string_view sql, std::string_view extra = "") {
  std::string text = R"({"format":")" + std::string(format) + R"(","sql":)";
  text += '"';
  for (char c : sql) {
    if (c == '\n') {
      text += "\\n";
    } else if (c == '\t') {
      text += "\\t";
    } else {
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
  }
  text += '"';
  return text + std::string(extra) + "}";
}

// A valid body of exactly `size` bytes: blanks after the last member.
std::string paddedBody(size_t size) {
  const std::string members = R"({"format":"json","sql":"select 1 as n")";
  // Requires size to exceed the member text's length. That text is 38 bytes, so size 40 gives 40 −
  // 38 − 1 = 1 blank followed by the closing brace.
  return members + std::string(size - members.size() - 1, ' ') + "}";
}

class SQLQueryHandlerTest : public EndpointTest {};

TEST_F(SQLQueryHandlerTest, AnswersTheQueryOrItsFirstFailingStep) {
  // Loads the fixture's rows; the count case below expects five bars.
  FillTables();
  StartServer();
  const std::string ordered =
      "select ticker, timestamp_ms from polygon_stock_bars order by timestamp_ms";
  struct Case {
    std::string body;
    int status;
    std::string_view content_type;
    std::string want;
  };
  // The cases at 1 MiB and one byte over pin the body limit exactly. Keys match without regard to
  // case and the last duplicate wins, so "format":"csv" overrides "Format":"json", and the format
  // value is trimmed and lowered. max_rows 2 caps a query that has no LIMIT but keeps the query's
  // own LIMIT 1. With -1, the count query is not capped.
  const Case cases[] = {
      {"", 400, kQueryText, std::string(kInvalid)},
      {"{\"format\":\"json\"", 400, kQueryText, std::string(kInvalid)},
      {body("json", "select 1", R"(,"params":[])"), 400, kQueryText, std::string(kInvalid)},
      {body("json", "select 1", R"(,"max_rows":"10")"), 400, kQueryText, std::string(kInvalid)},
      {body("json", "select 1", R"(,"max_rows":2.5)"), 400, kQueryText, std::string(kInvalid)},
      {paddedBody((size_t{1} << 20) + 1), 400, kQueryText, std::string(kInvalid)},
      {paddedBody(size_t{1} << 20), 200, kQueryJson, R"([{"n":1}])"},
      {body("xml", "select 1"), 400, kQueryText, "format must be 'json' or 'csv'\n"},
      {body("json", " \n\t "), 400, kQueryText, "sql must be a non-empty SELECT/WITH query\n"},
      {body("json", "select 1;"), 400, kQueryText,
       "query rejected: multiple statements are not allowed\n"},
      {body("json", "select\n1"), 400, kQueryText,
       "query rejected: only SELECT/WITH queries are allowed\n"},
      {body("json", "select 'commit' as word"), 400, kQueryText,
       "query rejected: disallowed keyword detected\n"},
      {body("json", "select 1 as vacuum_count"), 400, kQueryText,
       "query rejected: disallowed keyword detected\n"},
      {body(" JSON ", "select 1 as n"), 200, kQueryJson, R"([{"n":1}])"},
      {R"({"SQL":"select 1 as n","Format":"json","format":"csv"})", 200, kQueryCsv, "n\n1\n"},
      {body("json", "-- the first rows\n" + ordered, R"(,"max_rows":2)"), 200, kQueryJson,
       R"([{"ticker":"AAPL","timestamp_ms":1},{"ticker":"A/B","timestamp_ms":3}])"},
      {body("json", ordered + " limit 1", R"(,"max_rows":2)"), 200, kQueryJson,
       R"([{"ticker":"AAPL","timestamp_ms":1}])"},
      {body("json", "select count(*) as n from (" + ordered + ")", R"(,"max_rows":-1)"), 200,
       kQueryJson, R"([{"n":5}])"},
      {body("json", "with x(n) as (values (1),(2),(3)) select n from x", R"(,"max_rows":2)"), 200,
       kQueryJson, R"([{"n":1},{"n":2}])"},
      {body("csv", "select ticker, timestamp_ms from polygon_stock_bars where ticker = 'MSFT'"),
       200, kQueryCsv, "ticker,timestamp_ms\nMSFT,6\n"},
      // SQL the database refuses: its own message.
      {body("json", "select * from nope"), 400, kQueryText, "no such table: nope\n"},
      {body("csv", "select * from nope"), 400, kQueryText, "no such table: nope\n"},
      // A trailing comment is closed before the cap's wrapper, which it would swallow.
      {body("json", "select 1 -- a comment"), 200, kQueryJson, "[{\"1 -- a comment\":1}]"},
      {body("json", "select ? as n"), 400, kQueryText,
       "bind count mismatch: SQL expects 1, got 0\n"},
      {body("json", "select abs(-9223372036854775808) as n"), 400, kQueryText,
       "integer overflow\n"},
  };
  for (const Case& c : cases) {
    // The label is cut to 200 bytes, because one body is over a megabyte.
    const qv::testing::HttpResponse response = Query(c.body);
    const std::string label = c.body.substr(0, 200);
    EXPECT_EQ(response.status, c.status) << label;
    EXPECT_EQ(response.Header("content-type").value_or(""), c.content_type) << label;
    EXPECT_EQ(response.body, c.want) << label;
    // A successful answer must also forbid caching and MIME sniffing.
    if (c.status == 200) {
      EXPECT_EQ(response.Header("cache-control").value_or(""), "no-store") << label;
      EXPECT_EQ(response.Header("x-content-type-options").value_or(""), "nosniff") << label;
    }
  }
}

TEST_F(SQLQueryHandlerTest, OnlyPost) {
  StartServer();
  for (std::string_view method : {"GET", "PUT", "DELETE"}) {
    const qv::testing::HttpResponse response = Request(method, "/query", body("json", "select 1"));
    EXPECT_EQ(response.status, 405) << method;
    EXPECT_EQ(response.body, "method not allowed\n") << method;
    EXPECT_EQ(response.Header("allow").value_or(""), "") << method;
  }
}

TEST_F(SQLQueryHandlerTest, RefusedSqlIsLoggedAsAWarning) {
  StartServer();
  // Capturing starts after StartServer and before the request, at info level. The log must hold
  // both the stream's return code and the prepare error text.
  const qv::testing::LogCapture log(qv::log::kInfo);
  EXPECT_EQ(Query(body("json", "select * from nope")).status, 400);
  EXPECT_TRUE(log.Contains("! sql http json stream error: qv_sqlite_json_stream rc=-3"))
      << log.Text();
  EXPECT_TRUE(log.Contains("err=prepare error: no such table: nope")) << log.Text();
}

}  // namespace
}  // namespace qv::endpoints::testing
