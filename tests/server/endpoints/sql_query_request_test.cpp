#include "server/endpoints/sql_query_request.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::endpoints {
namespace {

TEST(DecodeSqlQueryRequestTest, ReadsTheFirstObjectWithCaseInsensitiveKeys) {
  struct Case {
    std::string body;
    std::string format;
    std::string sql;
    std::int64_t max_rows;
  };
  const Case cases[] = {
      {R"({"format":"json","sql":"select 1"})", "json", "select 1", 0},
      {R"( {"FORMAT":" CSV ","Sql":"select 2","MAX_ROWS":10} )", " CSV ", "select 2", 10},
      {R"({"max_rows":-1,"max_rows":-0})", "", "", 0},
      // A repeated key keeps its last value, also when spelled differently.
      {R"({"format":"json","FORMAT":"csv"})", "csv", "", 0},
      // Bytes after the first value are not read.
      {R"({"sql":"select 3"} trailing {garbage)", "", "select 3", 0},
      {R"({"sql":"select 4"}{"sql":"select 5"})", "", "select 4", 0},
      // null leaves a field, or the whole request, unset.
      {R"({"format":null,"sql":"x","max_rows":null})", "", "x", 0},
      {"null", "", "", 0},
      // Unicode letters that fold onto ASCII ones: long s and the Kelvin sign.
      {"{\"\xC5\xBFQL\":\"select 6\"}", "", "select 6", 0},
      {R"({"max_rows":9223372036854775807})", "", "", 9223372036854775807},
  };
  for (const Case& c : cases) {
    const std::optional<SqlQueryRequest> got = decodeSqlQueryRequest(c.body);
    ASSERT_TRUE(got.has_value()) << c.body;
    EXPECT_EQ(got->format, c.format) << c.body;
    EXPECT_EQ(got->sql, c.sql) << c.body;
    EXPECT_EQ(got->max_rows, c.max_rows) << c.body;
  }
}

TEST(DecodeSqlQueryRequestTest, RefusesAnythingElse) {
  const std::string bodies[] = {
      "",
      "   ",
      R"({"format":"json")",
      R"({"format":"json",})",
      R"({"format":"json","params":[1]})",
      R"({"formats":"json"})",
      R"({"max_rows":"10"})",
      R"({"max_rows":10.0})",
      R"({"max_rows":1e2})",
      R"({"max_rows":9223372036854775808})",
      R"({"max_rows":true})",
      R"({"format":1})",
      R"({"sql":["select 1"]})",
      R"({"sql":{"text":"select 1"}})",
      R"(["select 1"])",
      R"("select 1")",
      "42",
  };
  for (const std::string& body : bodies) EXPECT_FALSE(decodeSqlQueryRequest(body)) << body;
}

}  // namespace
}  // namespace qv::endpoints
