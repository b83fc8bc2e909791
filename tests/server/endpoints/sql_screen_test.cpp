#include "server/endpoints/sql_screen.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::endpoints {
namespace {

TEST(StripSQLCommentsTest, RemovesCommentsThenLeadingWhiteSpace) {
  struct Case {
    std::string sql;
    std::string want;
  };
  const Case cases[] = {
      {"-- note\nselect 1", "select 1"},
      {"  \t\r\n select 1 -- tail", "select 1 "},
      {"select 1 -- a\n, 2 -- b", "select 1 \n, 2 "},
      {"/* c */ select 1", "select 1"},
      // Shortest match: the text between two comments stays.
      {"select /* a */ 2 /* b */", "select  2 "},
      // A block comment that spans lines is not one.
      {"/* a\n b */ select 1", "/* a\n b */ select 1"},
      // Comment marks inside string literals count as comments.
      {"select '--x' as a", "select '"},
      {"select '/*x*/' as a", "select '' as a"},
      // Line comments go first: "--" inside a block comment eats its end.
      {"/* -- */ select 1", "/* "},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(stripSQLComments(c.sql), c.want) << c.sql;
}

TEST(IsSafeReadOnlySQLTest, AcceptsOneSelectOrWithWithoutWriteKeywords) {
  constexpr std::string_view kMultiple = "multiple statements are not allowed";
  constexpr std::string_view kNotSelect = "only SELECT/WITH queries are allowed";
  constexpr std::string_view kKeyword = "disallowed keyword detected";
  struct Case {
    std::string sql;
    std::string_view reason;  // empty: accepted
  };
  const Case cases[] = {
      {"SELECT 1", ""},
      {"  with x as (select 1) select * from x  ", ""},
      {"-- comment line\nSELECT ticker FROM t", ""},
      {"/* c */ select 1", ""},
      {"select updated_at from polygon_tickers", ""},
      {"select 1 -- ; drop table t", ""},
      {"\xC2\xA0SELECT 1\xE3\x80\x80", ""},  // Unicode blanks around the text
      {"select 1;", kMultiple},
      {"select ';' as semicolon", kMultiple},
      {"select 1; select 2", kMultiple},
      {"select\n1", kNotSelect},
      {"select\t1", kNotSelect},
      {"selectx 1", kNotSelect},
      {"explain select 1", kNotSelect},
      {"insert into t values (1)", kNotSelect},  // the prefix is checked before the keywords
      {"/* a\nb */ select 1", kNotSelect},
      {"select 'commit' as word", kKeyword},
      {"select 1 as vacuum_count", kKeyword},
      // A keyword at the very end counts too: the row-limit rewrite appends a blank after it.
      {"select 1 as drop", kKeyword},
      {"select * from t where note = 'please UPDATE me'", kKeyword},
      {"with d as (delete from t returning *) select * from d", kKeyword},
      {"select * from pragma_table_info('t')", kKeyword},
      // The Kelvin sign lower-cases to "k", so this literal holds "rollback".
      {"SELECT 'ROLLBAC\xE2\x84\xAA'", kKeyword},
  };
  for (const Case& c : cases) {
    const ScreenVerdict verdict = isSafeReadOnlySQL(c.sql);
    EXPECT_EQ(verdict.accepted, c.reason.empty()) << c.sql;
    EXPECT_EQ(verdict.reason, c.reason) << c.sql;
  }
}

TEST(ApplyRowLimitTest, CapsQueriesWithoutALimitOfTheirOwn) {
  struct Case {
    std::string sql;
    std::int64_t cap;
    std::string want;
  };
  const Case cases[] = {
      {"select * from t order by x", 10,
       "SELECT * FROM ( select * from t order by x ) AS capped LIMIT 10"},
      {"select 1 union select 2", 3, "SELECT * FROM ( select 1 union select 2 ) AS capped LIMIT 3"},
      {"select * from t LIMIT 5", 10, "select * from t LIMIT 5"},
      {"select * from (select * from t Limit 2)", 10, "select * from (select * from t Limit 2)"},
      {"select 'limit' as word", 10, "select 'limit' as word"},
      {"select x as limit_price from t", 10,
       "SELECT * FROM ( select x as limit_price from t ) AS capped LIMIT 10"},
      // The word in a comment does not count; a comment left open at the end is closed first,
      // so that it swallows neither the closing parenthesis nor the cap.
      {"select 1 -- limit", 7, "SELECT * FROM ( select 1 -- limit\n ) AS capped LIMIT 7"},
      {"select 1 /* LIMIT */", 7, "SELECT * FROM ( select 1 /* LIMIT */ ) AS capped LIMIT 7"},
      {"with x as (select 1) select * from x -- note", 2,
       "with x as (select 1) select * from x -- note\n LIMIT 2"},
      {"with x as (select 1) select * from x /* note", 2,
       "with x as (select 1) select * from x /* note*/ LIMIT 2"},
      {"select '--', \"/*\", 'it''s -- no comment'", 3,
       "SELECT * FROM ( select '--', \"/*\", 'it''s -- no comment' ) AS capped LIMIT 3"},
      {"WITH x AS (select 1) select * from x", 1'000'000'000,
       "WITH x AS (select 1) select * from x LIMIT 1000000000"},
      {"with x as (select 1 limit 1) select * from x", 5,
       "with x as (select 1 limit 1) select * from x"},
  };
  for (const Case& c : cases) EXPECT_EQ(applyRowLimit(c.sql, c.cap), c.want) << c.sql;
}

}  // namespace
}  // namespace qv::endpoints
