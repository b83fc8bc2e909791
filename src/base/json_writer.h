#pragma once

// The one way the service writes JSON text by hand: the configuration file, the live channel's
// messages and the control endpoints' bodies. Strings escape "<", ">", "&", U+2028 and U+2029 (as
// \u003c \u003e \u0026 \u2028 \u2029) so the text can be embedded in HTML and script safely, and
// the output is byte-stable for equal input.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::base {

// Appends `text` as a JSON string literal (quotes included). Besides the characters above, '"'
// and '\' are escaped, control characters become \n \r \t \b \f or \u00XX, and bytes that are
// not valid UTF-8 become \ufffd, one per byte (a truncated three-byte sequence gives two). 0x7F
// and "/" stay as they are.
void AppendJsonString(std::string& out, std::string_view text);

// Builds one JSON value by calls in document order. With an indent of 0 the output is compact
// (no spaces or newlines); otherwise each member and element starts on its own line indented by
// `indent` spaces per level, keys are followed by ": ", empty containers stay "{}" and "[]", and
// there is no newline after the last closing bracket.
//
// The caller keeps the call sequence well formed (a Key before each object member's value,
// containers closed in order); a malformed sequence is a programming error.
class JsonWriter {
 public:
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  JsonWriter& StringArray(const std::vector<std::string>& values);
  // Inserts `json`, one complete JSON value the caller has already written, unchanged.
  JsonWriter& Raw(std::string_view json);

  const std::string& Text() const { return out_; }
  std::string Take() && { return std::move(out_); }

 private:
  // Separator and line break before a value or key in the current container.
  void beforeItem();
  void beginContainer(char open);
  void endContainer(char close);
  void newline(size_t depth);

  int indent_;
  std::string out_;
  // Per open container: how many items it has so far.
  std::vector<size_t> item_counts_;
  bool after_key_ = false;
};

}  // namespace qv::base
