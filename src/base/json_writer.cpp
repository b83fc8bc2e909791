/*
 * Writes JSON text by appending to one string. AppendJsonString escapes a string literal.
 * JsonWriter tracks nesting in item_counts_, one counter per open container, and sets after_key_
 * so that the value after a Key gets no separator. Each value and each container start passes
 * through beforeItem, which emits the comma and, when indenting, the newline and indentation for
 * the current depth.
 */
#include "base/json_writer.h"

#include <fmt/format.h>

#include <cassert>
#include <utility>

#include "base/utf8.h"

namespace qv::base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHexDigits[(code >> 12) & 0xF];
  out += kHexDigits[(code >> 8) & 0xF];
  out += kHexDigits[(code >> 4) & 0xF];
  out += kHexDigits[code & 0xF];
}

constexpr std::pair<char, std::string_view> kShortEscapes[] = {
    {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"},
    {'\t', "\\t"}, {'\b', "\\b"},  {'\f', "\\f"}};

void appendAscii(std::string& out, char c) {
  for (const auto& [raw, escaped] : kShortEscapes) {
    if (c == raw) {
      out += escaped;
      return;
    }
  }
  // "<", ">" and "&" are escaped so the text can sit inside HTML and script elements.
  if (c == '<' || c == '>' || c == '&' || static_cast<unsigned char>(c) < 0x20) {
    appendUnicodeEscape(out, static_cast<unsigned char>(c));
    return;
  }
  out += c;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes below 0x80 are handled one at a time; any other byte starts a sequence whose length
    // Utf8SequenceLength gives.
    if (c < 0x80) {
      appendAscii(out, static_cast<char>(c));
      ++i;
      continue;
    }
    const size_t len = Utf8SequenceLength(text.substr(i));
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9: line breaks to JavaScript.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      appendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(text[i + 2]) & 1));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void JsonWriter::newline(size_t depth) {
  out_ += '\n';
  out_.append(depth * static_cast<size_t>(indent_), ' ');
}

void JsonWriter::beforeItem() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (item_counts_.empty()) return;
  // The post-increment tests the old count, so the first item of a container gets no comma and
  // every later one does. At top level the stack is empty and nothing is written.
  if (item_counts_.back()++ > 0) out_ += ',';
  // The depth is the number of open containers, so a member of the outermost object is indented
  // one level.
  if (indent_ > 0) newline(item_counts_.size());
}

void JsonWriter::beginContainer(char open) {
  beforeItem();
  out_ += open;
  item_counts_.push_back(0);
}

void JsonWriter::endContainer(char close) {
  assert(!item_counts_.empty() && !after_key_);
  const size_t items = item_counts_.back();
  item_counts_.pop_back();
  // After the pop, the size is the parent's depth, so the closing bracket lines up with the line
  // that opened it. An empty container closes right after its opening bracket.
  if (indent_ > 0 && items > 0) newline(item_counts_.size());
  out_ += close;
}

JsonWriter& JsonWriter::BeginObject() {
  beginContainer('{');
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  endContainer('}');
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  beginContainer('[');
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  endContainer(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  assert(!item_counts_.empty() && !after_key_);
  beforeItem();
  // Keys are escaped like strings. Setting after_key_ afterwards makes the next value skip
  // beforeItem's comma and newline.
  AppendJsonString(out_, key);
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  beforeItem();
  AppendJsonString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  beforeItem();
  fmt::format_to(std::back_inserter(out_), "{}", value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  beforeItem();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeItem();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  beforeItem();
  out_.append(json);
  return *this;
}

JsonWriter& JsonWriter::StringArray(const std::vector<std::string>& values) {
  BeginArray();
  for (const std::string& value : values) String(value);
  return EndArray();
}

}  // namespace qv::base
