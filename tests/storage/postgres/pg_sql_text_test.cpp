/*
 * Tests the SQL text helpers on PostgreSQL syntax: turning "?" into $n, putting literal text in
 * place of $n, dropping trailing semicolons and finding the first keyword. Each case table shows
 * that only code is touched, while quoted strings, quoted identifiers, dollar-quoted bodies and
 * comments, nested block comments included, are left as they are.
 */
#include "storage/postgres/pg_sql_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::storage {
namespace {

TEST(PgSqlTextTest, QuestionMarksInCodeBecomeNumberedParameters) {
  struct Case {
    std::string sql;
    std::string numbered;
    int count;
  };
  // A backslash ends nothing in a plain string but escapes the quote in an E string, and $ inside
  // a word such as price$1 is not a parameter, so the "?" after it becomes $1.
  const std::vector<Case> cases = {
      {"SELECT a FROM t WHERE b = ? AND c BETWEEN ? AND ? LIMIT ?",
       "SELECT a FROM t WHERE b = $1 AND c BETWEEN $2 AND $3 LIMIT $4", 4},
      {"SELECT '?', \"?\", E'\\'?', $$?$$, $q$ ? $q$ FROM t WHERE x=?",
       "SELECT '?', \"?\", E'\\'?', $$?$$, $q$ ? $q$ FROM t WHERE x=$1", 1},
      {"SELECT 1 -- why?\n, ? /* what? /* nested? */ still? */ + ?",
       "SELECT 1 -- why?\n, $1 /* what? /* nested? */ still? */ + $2", 2},
      // A plain string ends at its quote even after a backslash; an E string does not.
      {"SELECT 'a\\' , ?, E'b\\' ?', ?", "SELECT 'a\\' , $1, E'b\\' ?', $2", 2},
      {"SELECT price$1, ?", "SELECT price$1, $1", 1},
      {"SELECT 1", "SELECT 1", 0},
  };
  for (const Case& c : cases) {
    const NumberedPlaceholders numbered = NumberPlaceholders(c.sql);
    EXPECT_EQ(numbered.sql, c.numbered) << c.sql;
    EXPECT_EQ(numbered.count, c.count) << c.sql;
  }
}

TEST(PgSqlTextTest, ParametersAreReplacedByTheirLiteralsInCodeOnly) {
  // The literals are put in as given, so $1 becomes 'AAPL' wherever it appears in code.
  const std::vector<std::string> literals = {"'AAPL'", "'5'::int8"};
  auto inlined = InlineParameters(
      "SELECT '$1', $tag$ $2 $tag$, \"$1\" FROM t -- $2\nWHERE a = $1 AND b < $2 AND c = $1",
      literals);
  ASSERT_TRUE(inlined.ok()) << inlined.error().Message();
  EXPECT_EQ(*inlined,
            "SELECT '$1', $tag$ $2 $tag$, \"$1\" FROM t -- $2\nWHERE a = 'AAPL' AND b < "
            "'5'::int8 AND c = 'AAPL'");

  struct Refused {
    std::string sql;
    std::string message;
  };
  // Parameter numbers outside 1 to the literal count are refused, and so is a literal count that
  // differs from the parameters the code uses; $1 inside quotes counts as none.
  for (const Refused& c : std::vector<Refused>{
           {"SELECT $1, $3", "there is no parameter $3"},
           {"SELECT $0", "there is no parameter $0"},
           {"SELECT $1", "bind count mismatch: SQL expects 1, got 2"},
           {"SELECT '$1', '$2'", "bind count mismatch: SQL expects 0, got 2"},
       }) {
    auto refused = InlineParameters(c.sql, literals);
    ASSERT_FALSE(refused.ok()) << c.sql;
    EXPECT_EQ(refused.error().Message(), c.message);
  }
}

TEST(PgSqlTextTest, TrailingSemicolonsGoAndTheFirstKeywordIsFound) {
  struct Case {
    std::string sql;
    std::string without;
    std::string keyword;
  };
  // Only semicolons at the end go; "select 1; select 2" stays whole, and a semicolon before a
  // trailing comment becomes a space. The keyword is lowercase, found after comments and opening
  // parentheses, and empty when the text starts with a string.
  const std::vector<Case> cases = {
      {"select 1;", "select 1", "select"},
      {"  SELECT 1 ; ;\n\t", "  SELECT 1", "select"},
      {"select 1; -- done\n", "select 1  -- done", "select"},
      {"select ';' /* ; */ ;", "select ';' /* ; */", "select"},
      {"select 1; select 2", "select 1; select 2", "select"},
      {"/* lead */ ((WITH x AS (select 1) select * from x));",
       "/* lead */ ((WITH x AS (select 1) "
       "select * from x))",
       "with"},
      {"-- c\nvalues (1)", "-- c\nvalues (1)", "values"},
      {"EXPLAIN select 1", "EXPLAIN select 1", "explain"},
      {"'select'", "'select'", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithoutTrailingSemicolons(c.sql), c.without) << c.sql;
    EXPECT_EQ(LeadingKeyword(c.sql), c.keyword) << c.sql;
  }
}

}  // namespace
}  // namespace qv::storage
