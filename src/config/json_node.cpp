/*
 * Parses JSON text into a JsonNode tree with a recursive-descent Parser that holds the input view
 * and one cursor, pos_, which every parse step moves forward. ParseValue skips whitespace, picks
 * the object, array, string, number or literal parser by the first character, and then records the
 * node's raw slice from where the value began to where the cursor stopped. The object and array
 * parsers call ParseValue again with depth + 1 for every nested value, so the depth limit covers
 * the whole tree. The first fault ends the parse with an error that names the byte and its offset.
 * Strings are decoded into UTF-8, numbers are kept only as raw text for AsInt64, and
 * ParseFirstJsonValue parses one value from offset 0 and leaves the rest of the input unread.
 */
#include "config/json_node.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "base/utf8.h"

namespace qv::config {
namespace {

// The top value has depth 0 and each nesting level adds one: in "[[1]]" the outer array is 0, the
// inner array 1 and the number 2, and a value at depth 1001 is refused.
constexpr int kMaxDepth = 1000;
constexpr char32_t kReplacementChar = 0xFFFD;

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Standard UTF-8 encoding in one to four bytes. For example, U+00E9 gives 0xC0|(0xE9>>6) = 0xC3
// and then 0x80|(0xE9&0x3F) = 0xA9. The callers pass at most 0x10FFFF, which is the largest value
// a surrogate pair can combine to.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Printable ASCII is quoted as it stands; any other byte is shown as hex, so control and non-ASCII
// bytes never go into an error message raw.
std::string describeChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", u);
}

class Parser {
 public:
  explicit Parser(std::string_view input) : in_(input) {}

  base::Result<JsonNode> ParseValue(int depth) {
    if (depth > kMaxDepth) return base::Errorf("JSON nesting deeper than {} levels", kMaxDepth);
    skipSpace();
    if (atEnd()) return unexpectedEnd();
    const size_t start = pos_;
    JsonNode node;
    const char c = in_[pos_];
    base::Result<void> parsed;
    if (c == '{') {
      node.kind = JsonNode::Kind::kObject;
      parsed = parseObject(node, depth);
    } else if (c == '[') {
      node.kind = JsonNode::Kind::kArray;
      parsed = parseArray(node, depth);
    } else if (c == '"') {
      node.kind = JsonNode::Kind::kString;
      parsed = parseString(node.text);
    } else if (c == '-' || isDigit(c)) {
      node.kind = JsonNode::Kind::kNumber;
      // A number node gets no decoded value here; only its raw text is kept, and AsInt64 converts
      // it later.
      parsed = parseNumber();
    } else if (c == 't' || c == 'f' || c == 'n') {
      parsed = parseLiteral(node);
    } else {
      return invalidChar("looking for beginning of value");
    }
    if (!parsed.ok()) return std::move(parsed).error();
    // raw starts at the first non-space character and ends where the value's parser stopped, so it
    // carries no whitespace around it, and a string's raw still includes its quotes and escapes.
    node.raw = in_.substr(start, pos_ - start);
    return node;
  }

 private:
  bool atEnd() const { return pos_ >= in_.size(); }
  void skipSpace() {
    while (!atEnd() && isJsonSpace(in_[pos_])) ++pos_;
  }

  base::Error unexpectedEnd() const { return base::Error("unexpected end of JSON input"); }
  base::Error invalidChar(std::string_view context) const {
    if (atEnd()) return unexpectedEnd();
    return base::Errorf("invalid character {} {} at offset {}", describeChar(in_[pos_]), context,
                        pos_);
  }

  base::Result<void> parseObject(JsonNode& node, int depth) {
    ++pos_;  // '{'
    skipSpace();
    // The empty object is handled before the loop because the loop requires a key. A trailing
    // comma, as in {"a":1,}, fails at the key check.
    if (!atEnd() && in_[pos_] == '}') {
      ++pos_;
      return {};
    }
    while (true) {
      skipSpace();
      if (atEnd()) return unexpectedEnd();
      if (in_[pos_] != '"') return invalidChar("looking for beginning of object key string");
      JsonMember member;
      QV_RETURN_IF_ERROR(parseString(member.key));
      skipSpace();
      if (atEnd()) return unexpectedEnd();
      if (in_[pos_] != ':') return invalidChar("after object key");
      ++pos_;
      auto value = ParseValue(depth + 1);
      if (!value.ok()) return std::move(value).error();
      member.value = std::move(value).value();
      // Members are appended in the order read, and a repeated key adds a second member; nothing
      // is merged.
      node.members.push_back(std::move(member));
      skipSpace();
      if (atEnd()) return unexpectedEnd();
      if (in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (in_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return invalidChar("after object key:value pair");
    }
  }

  base::Result<void> parseArray(JsonNode& node, int depth) {
    ++pos_;  // '['
    skipSpace();
    // As with objects, [] is handled first. In [1,] the element after the comma fails with
    // "looking for beginning of value".
    if (!atEnd() && in_[pos_] == ']') {
      ++pos_;
      return {};
    }
    while (true) {
      auto value = ParseValue(depth + 1);
      if (!value.ok()) return std::move(value).error();
      node.elements.push_back(std::move(value).value());
      skipSpace();
      if (atEnd()) return unexpectedEnd();
      if (in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (in_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return invalidChar("after array element");
    }
  }

  base::Result<void> parseLiteral(JsonNode& node) {
    struct Literal {
      std::string_view text;
      JsonNode::Kind kind;
      bool value;
    };
    static constexpr Literal kLiterals[] = {{"true", JsonNode::Kind::kBool, true},
                                            {"false", JsonNode::Kind::kBool, false},
                                            {"null", JsonNode::Kind::kNull, false}};
    for (const Literal& literal : kLiterals) {
      // The first character picks the literal, and ParseValue only calls this function on 't', 'f'
      // or 'n', so one literal always matches. "nul" at the end of input reports an unexpected
      // end, and "nulL" reports an invalid character.
      if (literal.text[0] != in_[pos_]) continue;
      for (char expected : literal.text) {
        if (atEnd()) return unexpectedEnd();
        if (in_[pos_] != expected) return invalidChar("in literal");
        ++pos_;
      }
      node.kind = literal.kind;
      node.boolean = literal.value;
      return {};
    }
    return invalidChar("looking for beginning of value");
  }

  base::Result<void> parseNumber() {
    // The integer part is a lone 0 or a run of digits. "012" stops after the 0, so at top level
    // the rest is ignored, but inside an array it fails at '1'. "-" alone reports an unexpected
    // end, and "1." fails because a digit must follow the point.
    if (in_[pos_] == '-') ++pos_;
    if (atEnd()) return unexpectedEnd();
    if (in_[pos_] == '0') {
      ++pos_;
    } else if (isDigit(in_[pos_])) {
      while (!atEnd() && isDigit(in_[pos_])) ++pos_;
    } else {
      return invalidChar("in numeric literal");
    }
    if (!atEnd() && in_[pos_] == '.') {
      ++pos_;
      if (atEnd()) return unexpectedEnd();
      if (!isDigit(in_[pos_])) return invalidChar("after decimal point in numeric literal");
      while (!atEnd() && isDigit(in_[pos_])) ++pos_;
    }
    if (!atEnd() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (!atEnd() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (atEnd()) return unexpectedEnd();
      if (!isDigit(in_[pos_])) return invalidChar("in exponent of numeric literal");
      while (!atEnd() && isDigit(in_[pos_])) ++pos_;
    }
    return {};
  }

  // Four hex digits at pos_, or std::nullopt.
  std::optional<char32_t> readHex4() {
    // pos_ never passes the input size, so the subtraction cannot wrap. On failure pos_ is left
    // where it was.
    if (in_.size() - pos_ < 4) return std::nullopt;
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = in_[pos_ + i];
      value <<= 4;
      if (isDigit(c)) {
        value |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    pos_ += 4;
    return value;
  }

  base::Result<void> parseEscape(std::string& out) {
    ++pos_;  // '\'
    if (atEnd()) return unexpectedEnd();
    const char c = in_[pos_];
    static constexpr std::pair<char, char> kShortEscapes[] = {
        {'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
        {'f', '\f'}, {'n', '\n'},  {'r', '\r'}, {'t', '\t'}};
    for (const auto& [code, value] : kShortEscapes) {
      if (c == code) {
        out += value;
        ++pos_;
        return {};
      }
    }
    if (c != 'u') return invalidChar("in string escape code");
    ++pos_;
    const size_t escape_at = pos_;
    std::optional<char32_t> unit = readHex4();
    if (!unit) {
      // The error offset points at the first of the four hex digits.
      pos_ = escape_at;
      return invalidChar("in \\u hexadecimal character escape");
    }
    char32_t cp = *unit;
    if (cp >= 0xD800 && cp <= 0xDBFF && in_.substr(pos_, 2) == "\\u") {
      const size_t low_at = pos_;
      pos_ += 2;
      std::optional<char32_t> low = readHex4();
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
      } else {
        pos_ = low_at;  // the second escape is read on its own
        cp = kReplacementChar;
      }
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacementChar;
    }
    appendUtf8(out, cp);
    return {};
  }

  base::Result<void> parseString(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      if (atEnd()) return unexpectedEnd();
      const char c = in_[pos_];
      const auto u = static_cast<unsigned char>(c);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c == '\\') {
        QV_RETURN_IF_ERROR(parseEscape(out));
      } else if (u < 0x20) {
        return invalidChar("in string literal");
      } else if (u < 0x80) {
        out += c;
        ++pos_;
      } else if (size_t len = base::Utf8SequenceLength(in_.substr(pos_)); len > 0) {
        out.append(in_.substr(pos_, len));
        pos_ += len;
      } else {
        // Each rejected byte becomes its own U+FFFD, and scanning resumes at the next byte, so a
        // broken sequence can yield several replacements.
        appendUtf8(out, kReplacementChar);
        ++pos_;
      }
    }
  }

  // Every node's raw view points into this input, so the tree is only valid while the caller's
  // text lives.
  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

// from_chars must consume all of raw. "1.5" and "1e3" stop early and give std::nullopt, and
// "9223372036854775808" is out of range. "-0" gives 0.
std::optional<int64_t> JsonNode::AsInt64() const {
  if (kind != Kind::kNumber) return std::nullopt;
  int64_t value = 0;
  const char* end = raw.data() + raw.size();
  auto [ptr, ec] = std::from_chars(raw.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::string_view JsonKindName(JsonNode::Kind kind) {
  switch (kind) {
    case JsonNode::Kind::kNull:
      return "null";
    case JsonNode::Kind::kBool:
      return "boolean";
    case JsonNode::Kind::kNumber:
      return "number";
    case JsonNode::Kind::kString:
      return "string";
    case JsonNode::Kind::kArray:
      return "array";
    case JsonNode::Kind::kObject:
      return "object";
  }
  return "unknown";
}

base::Result<JsonNode> ParseFirstJsonValue(std::string_view input) {
  return Parser(input).ParseValue(0);
}

}  // namespace qv::config
