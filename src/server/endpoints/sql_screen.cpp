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
  for (std::string_view keyword : kDisallowedKeywords) {
    if (text.find(keyword) != std::string::npos) return {false, "disallowed keyword detected"};
  }
  return {true, ""};
}

std::string applyRowLimit(std::string_view sql, std::int64_t cap) {
  if (RE2::PartialMatch(stripSQLComments(sql), patterns().limit_word)) return std::string(sql);
  if (toLower(trimSpace(sql)).starts_with("with ")) return fmt::format("{} LIMIT {}", sql, cap);
  return fmt::format("SELECT * FROM ( {} ) LIMIT {}", sql, cap);
}

}  // namespace qv::endpoints
