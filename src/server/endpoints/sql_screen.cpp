#include "server/endpoints/sql_screen.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>

#include "server/endpoints/request_text.h"

namespace qv::endpoints {
namespace {

// Latin-1 mode matches byte by byte. For these patterns that gives the same matches as a UTF-8
// engine that reads each invalid byte as one replacement character: only the line feed and ASCII
// word characters are special, and no other byte can be confused with them.
RE2::Options patternOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

struct Patterns {
  RE2 line_comment{"--[^\n]*", patternOptions()};
  RE2 block_comment{R"(/\*.*?\*/)", patternOptions()};  // "." stops at a line feed
  RE2 whitespace_start{R"(^\s+)", patternOptions()};
  RE2 limit_word{R"((?i)\blimit\b)", patternOptions()};
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// Matched as plain substrings of the lower-cased text, in this order; the trailing blanks belong
// to the entries, so "updated_at" does not match "update ".
constexpr std::array<std::string_view, 17> kDisallowedKeywords = {
    "insert ", "update ",  "delete ", "drop ",    "alter ",   "create ",
    "vacuum",  "reindex",  "pragma",  "attach ",  "detach ",  "begin ",
    "commit",  "rollback", "analyze", "replace ", "truncate "};

// `sql` with a comment that is still open at its end closed, so that text appended after it is read
// as SQL rather than swallowed: a line comment ends with a line break, a block comment (which
// SQLite lets run to the end of the text) with "*/". Quoted strings and identifiers are skipped, so
// a
// "--" inside a literal opens nothing.
std::string closeTrailingComment(std::string_view sql) {
  enum class State { kCode, kQuoted, kLineComment, kBlockComment };
  State state = State::kCode;
  char closing_quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    const char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
    switch (state) {
      case State::kCode:
        if (c == '\'' || c == '"' || c == '`' || c == '[') {
          state = State::kQuoted;
          closing_quote = c == '[' ? ']' : c;
        } else if (c == '-' && next == '-') {
          state = State::kLineComment;
          ++i;
        } else if (c == '/' && next == '*') {
          state = State::kBlockComment;
          ++i;
        }
        break;
      case State::kQuoted:
        // A doubled quote closes and at once reopens: the same state afterwards.
        if (c == closing_quote) state = State::kCode;
        break;
      case State::kLineComment:
        if (c == '\n') state = State::kCode;
        break;
      case State::kBlockComment:
        if (c == '*' && next == '/') {
          state = State::kCode;
          ++i;
        }
        break;
    }
  }
  std::string closed(sql);
  if (state == State::kLineComment) closed += '\n';
  if (state == State::kBlockComment) closed += "*/";
  return closed;
}

}  // namespace

std::string stripSQLComments(std::string_view sql) {
  const Patterns& p = patterns();
  std::string text(sql);
  RE2::GlobalReplace(&text, p.line_comment, "");
  RE2::GlobalReplace(&text, p.block_comment, "");
  RE2::Replace(&text, p.whitespace_start, "");
  return text;
}

ScreenVerdict isSafeReadOnlySQL(std::string_view sql) {
  const std::string text = stripSQLComments(toLower(trimSpace(sql)));
  if (text.find(';') != std::string::npos) return {false, "multiple statements are not allowed"};
  if (!text.starts_with("select ") && !text.starts_with("with ")) {
    return {false, "only SELECT/WITH queries are allowed"};
  }
  // The end of the statement counts as the blank that ends a keyword entry: "select 1 as drop"
  // (its trailing blanks trimmed away above) holds the keyword as much as "select drop from t"
  // does, and the row-limit rewrite, which appends to the statement, must not make one appear.
  const std::string padded = text + ' ';
  for (std::string_view keyword : kDisallowedKeywords) {
    if (padded.find(keyword) != std::string::npos) return {false, "disallowed keyword detected"};
  }
  return {true, ""};
}

std::string applyRowLimit(std::string_view sql, std::int64_t cap) {
  if (RE2::PartialMatch(stripSQLComments(sql), patterns().limit_word)) return std::string(sql);
  const std::string closed = closeTrailingComment(sql);
  if (toLower(trimSpace(sql)).starts_with("with ")) return fmt::format("{} LIMIT {}", closed, cap);
  return fmt::format("SELECT * FROM ( {} ) AS capped LIMIT {}", closed, cap);
}

}  // namespace qv::endpoints
