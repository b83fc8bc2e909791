#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::endpoints {

// The textual screen in front of the SQL endpoint: a cheap first filter (one statement, SELECT or
// WITH only, no write keywords). The export library's read-only connection is the real
// protection. The patterns are compiled once; every function is safe to call from any thread.

// Removes line comments ("--" up to, not including, the line feed), then block comments ("/*" to
// the nearest "*/" on the same line; one that spans lines stays), then the white space at the
// very start. Knows nothing of string literals: comment marks inside quotes are removed too.
std::string stripSQLComments(std::string_view sql);

struct ScreenVerdict {
  bool accepted = false;
  std::string reason;  // empty when accepted
};

// Accepts one SELECT or WITH statement without write or administration keywords. Reasons:
// "multiple statements are not allowed", "only SELECT/WITH queries are allowed", "disallowed
// keyword detected". Matching is textual and case-insensitive: a keyword inside a string literal
// or an identifier is refused as well.
ScreenVerdict isSafeReadOnlySQL(std::string_view sql);

// The SQL to run for `sql` with at most `cap` rows: `sql` unchanged when it mentions the word
// limit anywhere outside comments; a WITH query with " LIMIT <cap>" appended; any other query
// wrapped as "SELECT * FROM ( <sql> ) AS capped LIMIT <cap>", which keeps its own ORDER BY and
// compound parts intact (the alias, which SQLite accepts, is one PostgreSQL requires). A comment
// left open at the end of `sql` is closed first (a line break after a
// "--" comment, "*/" after an unterminated "/*"), so that it cannot swallow the cap.
std::string applyRowLimit(std::string_view sql, std::int64_t cap);

}  // namespace qv::endpoints
