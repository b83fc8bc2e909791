#pragma once

// A small JSON document tree that keeps what the configuration reader needs and general JSON
// libraries drop: every object member in document order (duplicates included) and the exact
// source text of every value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv::config {

struct JsonMember;

struct JsonNode {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  // The value's exact text in the parsed input; valid while that input lives.
  std::string_view raw;
  bool boolean = false;             // kBool
  std::string text;                 // kString: the decoded text (UTF-8)
  std::vector<JsonMember> members;  // kObject, in document order
  std::vector<JsonNode> elements;   // kArray

  // The number as a signed 64-bit integer; std::nullopt for a fraction, an exponent, a value
  // out of range or a node that is not a number.
  std::optional<int64_t> AsInt64() const;
};

struct JsonMember {
  std::string key;
  JsonNode value;
};

// "null", "boolean", "number", "string", "array" or "object".
std::string_view JsonKindName(JsonNode::Kind kind);

// Parses the first complete JSON value of `input` (RFC 8259 grammar) and ignores whatever
// follows it. Invalid UTF-8 and lone surrogate escapes in strings become U+FFFD. The nodes'
// `raw` views point into `input`. Nesting deeper than 1000 levels is refused.
base::Result<JsonNode> ParseFirstJsonValue(std::string_view input);

}  // namespace qv::config
