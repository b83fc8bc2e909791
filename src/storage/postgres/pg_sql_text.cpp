/*
 * Scans SQL text without parsing it. segments cuts a statement into runs of code, comments and
 * quoted text, following PostgreSQL's rules for nested block comments, E'' escapes, doubled quotes
 * and dollar quoting. Each public function looks only at the runs that matter, so characters
 * inside strings and comments are left alone. Those functions rewrite "?" placeholders as $n,
 * substitute literal texts for $n, blank out trailing semicolons or read the first keyword.
 * Unclosed quotes and comments run to the end of the text.
 */
#include "storage/postgres/pg_sql_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

namespace qv::storage {
namespace {

// A run of the statement's bytes, [begin, end), of one kind.
struct Segment {
  enum class Kind { kCode, kComment, kQuoted };
  Kind kind;
  std::size_t begin;
  std::size_t end;
};

bool isIdentifierStart(unsigned char c) {
  // Bytes from 0x80 up count as letters, so identifiers containing non-ASCII UTF-8 characters stay
  // whole.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}

bool isIdentifierChar(unsigned char c) {
  return isIdentifierStart(c) || (c >= '0' && c <= '9') || c == '$';
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The length of the dollar-quote delimiter ("$$" or "$tag$") at `at`, or 0 when none starts
// there. A "$" inside an identifier ("price$1") or before a digit (a parameter) starts none.
std::size_t dollarTagLength(std::string_view sql, std::size_t at) {
  // A "$" after an identifier character, as in "price$1", belongs to the identifier.
  if (at > 0 && isIdentifierChar(static_cast<unsigned char>(sql[at - 1]))) return 0;
  std::size_t end = at + 1;
  if (end < sql.size() && isIdentifierStart(static_cast<unsigned char>(sql[end]))) {
    while (end < sql.size() && sql[end] != '$' &&
           isIdentifierChar(static_cast<unsigned char>(sql[end])))
      ++end;
  }
  // "$$" gives 2 and "$tag$" gives 5; "$1" gives 0, as a digit cannot start a tag.
  return end < sql.size() && sql[end] == '$' ? end - at + 1 : 0;
}

// Where the quoted text that opens at `at` with `quote` ends (one past its closing quote, or
// the end of `sql` when it never closes). A doubled quote stands for itself; in an E'...'
// string a backslash escapes the next byte.
std::size_t quotedEnd(std::string_view sql, std::size_t at, char quote, bool backslash_escapes) {
  std::size_t i = at + 1;
  while (i < sql.size()) {
    if (backslash_escapes && sql[i] == '\\') {
      // Skips the escaped byte, so E'it\'s' does not end at the escaped quote.
      i += 2;
    } else if (sql[i] == quote) {
      if (i + 1 < sql.size() && sql[i + 1] == quote) {
        i += 2;
      } else {
        return i + 1;
      }
    } else {
      ++i;
    }
  }
  return sql.size();
}

// One past the end of the block comment that opens at `at`; PostgreSQL's block comments nest.
std::size_t blockCommentEnd(std::string_view sql, std::size_t at) {
  int depth = 0;
  std::size_t i = at;
  while (i < sql.size()) {
    if (sql.compare(i, 2, "/*") == 0) {
      ++depth;
      i += 2;
    } else if (sql.compare(i, 2, "*/") == 0) {
      i += 2;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  return sql.size();
}

bool opensEscapeString(std::string_view sql, std::size_t quote_at) {
  if (quote_at == 0 || (sql[quote_at - 1] != 'E' && sql[quote_at - 1] != 'e')) return false;
  // The E must start its own word: in "CASE'x'" the S before it makes this an ordinary string.
  return quote_at < 2 || !isIdentifierChar(static_cast<unsigned char>(sql[quote_at - 2]));
}

// `sql` cut into runs of code, comments and quoted text, in order.
std::vector<Segment> segments(std::string_view sql) {
  std::vector<Segment> found;
  std::size_t start = 0;
  std::size_t i = 0;
  auto skip_to = [&](Segment::Kind kind, std::size_t end) {
    // Any code between the previous run and this one is emitted first, so the runs cover the text
    // contiguously and in order.
    if (i > start) found.push_back({Segment::Kind::kCode, start, i});
    found.push_back({kind, i, end});
    i = start = end;
  };
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '-' && sql.compare(i, 2, "--") == 0) {
      const std::size_t line_end = sql.find('\n', i);
      // The newline itself stays in the following code run.
      skip_to(Segment::Kind::kComment, line_end == std::string_view::npos ? sql.size() : line_end);
    } else if (c == '/' && sql.compare(i, 2, "/*") == 0) {
      skip_to(Segment::Kind::kComment, blockCommentEnd(sql, i));
    } else if (c == '\'') {
      skip_to(Segment::Kind::kQuoted, quotedEnd(sql, i, '\'', opensEscapeString(sql, i)));
    } else if (c == '"') {
      skip_to(Segment::Kind::kQuoted, quotedEnd(sql, i, '"', false));
    } else if (std::size_t tag = c == '$' ? dollarTagLength(sql, i) : 0; tag > 0) {
      // Only the same delimiter closes the quote, as in $fn$ ... $fn$; without one the quote runs
      // to the end.
      const std::size_t close = sql.find(sql.substr(i, tag), i + tag);
      skip_to(Segment::Kind::kQuoted, close == std::string_view::npos ? sql.size() : close + tag);
    } else {
      ++i;
    }
  }
  if (i > start) found.push_back({Segment::Kind::kCode, start, i});
  return found;
}

// The runs of code of `sql`, in order.
std::vector<Segment> codeSpans(std::string_view sql) {
  std::vector<Segment> code = segments(sql);
  std::erase_if(code, [](const Segment& s) { return s.kind != Segment::Kind::kCode; });
  return code;
}

}  // namespace

NumberedPlaceholders NumberPlaceholders(std::string_view sql) {
  NumberedPlaceholders numbered;
  numbered.sql.reserve(sql.size() + 8);
  std::size_t copied = 0;
  for (const auto& [kind, begin, end] : codeSpans(sql)) {
    for (std::size_t i = begin; i < end; ++i) {
      // Only "?" in code becomes a placeholder: "SELECT ?, '?'" gives "SELECT $1, '?'" with count
      // 1.
      if (sql[i] != '?') continue;
      numbered.sql.append(sql.substr(copied, i - copied));
      fmt::format_to(std::back_inserter(numbered.sql), "${}", ++numbered.count);
      copied = i + 1;
    }
  }
  numbered.sql.append(sql.substr(copied));
  return numbered;
}

base::Result<std::string> InlineParameters(std::string_view sql,
                                           std::span<const std::string> literals) {
  std::string inlined;
  inlined.reserve(sql.size());
  std::size_t copied = 0;
  std::size_t highest = 0;
  for (const auto& [kind, begin, end] : codeSpans(sql)) {
    for (std::size_t i = begin; i < end; ++i) {
      if (sql[i] != '$' || i + 1 >= end || sql[i + 1] < '0' || sql[i + 1] > '9') continue;
      // A "$" after an identifier character is part of the identifier, as in price$1, and is not a
      // parameter.
      if (i > 0 && isIdentifierChar(static_cast<unsigned char>(sql[i - 1]))) continue;
      std::size_t digits_end = i + 1;
      while (digits_end < end && sql[digits_end] >= '0' && sql[digits_end] <= '9') ++digits_end;
      std::size_t number = 0;
      const auto parsed = std::from_chars(sql.data() + i + 1, sql.data() + digits_end, number);
      // $0, a number above the literal count, or a number too large for size_t fails, e.g. $3 with
      // two literals.
      if (parsed.ec != std::errc() || number == 0 || number > literals.size())
        return base::Errorf("there is no parameter {}", sql.substr(i, digits_end - i));
      highest = std::max(highest, number);
      inlined.append(sql.substr(copied, i - copied));
      inlined.append(literals[number - 1]);
      copied = digits_end;
      i = digits_end - 1;
    }
  }
  // The highest number used must equal the literal count. With two literals, text using only $1
  // fails, while text using only $2 passes.
  if (highest != literals.size()) {
    return base::Errorf("bind count mismatch: SQL expects {}, got {}", highest, literals.size());
  }
  inlined.append(sql.substr(copied));
  return inlined;
}

std::string WithoutTrailingSemicolons(std::string_view sql) {
  std::string trimmed(sql);
  const std::vector<Segment> parts = segments(sql);
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    if (part->kind == Segment::Kind::kComment) continue;
    // A quoted run is the statement's last token, so nothing before it is touched.
    if (part->kind == Segment::Kind::kQuoted) break;
    std::size_t i = part->end;
    while (i > part->begin && (isBlank(trimmed[i - 1]) || trimmed[i - 1] == ';')) {
      --i;
      // Semicolons become spaces rather than being erased, so the offsets of earlier segments stay
      // valid and trailing comments stay in place: "SELECT 1; -- x" becomes "SELECT 1  -- x".
      if (trimmed[i] == ';') trimmed[i] = ' ';
    }
    if (i > part->begin) break;  // the statement's last token
  }
  while (!trimmed.empty() && isBlank(trimmed.back())) trimmed.pop_back();
  return trimmed;
}

std::string LeadingKeyword(std::string_view sql) {
  std::string keyword;
  for (const Segment& part : segments(sql)) {
    if (part.kind == Segment::Kind::kQuoted) break;
    if (part.kind == Segment::Kind::kComment) {
      // Comments before the keyword are skipped, but one right after it ends the word.
      if (!keyword.empty()) break;
      continue;
    }
    for (std::size_t i = part.begin; i < part.end; ++i) {
      const char c = sql[i];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        keyword.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      } else if (!keyword.empty() || (!isBlank(c) && c != '(')) {
        return keyword;
      }
    }
  }
  return keyword;
}

}  // namespace qv::storage
