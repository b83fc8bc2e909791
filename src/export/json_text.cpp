/*
 * Writes JSON string values into an OutputSink. Each writer reserves the worst-case size up front,
 * writes straight into that window and commits the real end, so escaping needs no second pass.
 * writeEscaped holds the per-byte rules shared by WriteJsonString and WriteJsonText.
 * JsonKeyPrefixes builds each column's key text once, through a StringSink.
 */
#include "export/json_text.h"

#include <array>
#include <cstring>

#include "export/number_text.h"
#include "export/string_sink.h"
#include "export/utf8.h"

namespace qv::exporter::detail {
namespace {

// Bytes that a JSON string holds as they are: printable ASCII but '"' and '\', and 0x7F.
constexpr std::array<bool, 256> kPlainAscii = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = true;
  table['"'] = table['\\'] = false;
  return table;
}();

// Longest escape of one byte: \u00xx.
constexpr size_t kMaxEscapeBytes = 6;

char* writeEscaped(char* out, const unsigned char* bytes, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = bytes[i];
    // Bytes from 0x80 up are copied unchanged; whether they form valid UTF-8 is checked by the
    // callers, not here.
    if (c >= 0x80 || kPlainAscii[c]) {
      *out++ = static_cast<char>(c);
      continue;
    }
    *out++ = '\\';
    switch (c) {
      case '"':
        *out++ = '"';
        break;
      case '\\':
        *out++ = '\\';
        break;
      case '\b':
        *out++ = 'b';
        break;
      case '\t':
        *out++ = 't';
        break;
      case '\n':
        *out++ = 'n';
        break;
      case '\f':
        *out++ = 'f';
        break;
      case '\r':
        *out++ = 'r';
        break;
      default:
        std::memcpy(out, "u00", 3);
        out[3] = kHex[c >> 4];
        out[4] = kHex[c & 0x0F];
        out += 5;
    }
  }
  return out;
}

}  // namespace

void WriteJsonString(OutputSink& sink, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  // No byte takes more than six output bytes, and the two quotes are added, so a 10-byte text
  // reserves 62.
  char* out = sink.Reserve(kMaxEscapeBytes * text.size() + 2);
  *out++ = '"';
  out = writeEscaped(out, bytes, text.size());
  *out++ = '"';
  sink.Commit(out);
}

void WriteJsonHexString(OutputSink& sink, const unsigned char* bytes, size_t size) {
  // "0x", two digits per byte and two quotes: 3 bytes reserve 10.
  char* out = sink.Reserve(2 * size + 4);
  *out++ = '"';
  out = WriteHexBytes(out, bytes, size);
  *out++ = '"';
  sink.Commit(out);
}

void WriteJsonText(OutputSink& sink, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  // The leading run of plain ASCII needs neither validation nor escaping. Only the bytes after it
  // are checked, so an all-plain text never calls IsValidUtf8.
  size_t plain = 0;
  while (plain < size && kPlainAscii[bytes[plain]]) ++plain;
  if (plain < size && !IsValidUtf8(text.substr(plain))) {
    WriteJsonHexString(sink, bytes, size);
    return;
  }
  char* out = sink.Reserve(plain + kMaxEscapeBytes * (size - plain) + 2);
  *out++ = '"';
  std::memcpy(out, bytes, plain);
  // The plain prefix is copied as it is, and escaping resumes right after it.
  out = writeEscaped(out + plain, bytes + plain, size - plain);
  *out++ = '"';
  sink.Commit(out);
}

std::vector<std::string> JsonKeyPrefixes(const std::vector<std::string>& column_names) {
  std::vector<std::string> prefixes;
  prefixes.reserve(column_names.size());
  StringSink sink;
  for (size_t i = 0; i < column_names.size(); ++i) {
    sink.Append(i == 0 ? '{' : ',');
    // Keys must keep the document valid even when a name is not valid UTF-8.
    WriteJsonString(sink, RepairUtf8(column_names[i]));
    sink.Append(':');
    // For the names a and b, the two prefixes are {"a": and ,"b":.
    prefixes.push_back(sink.Take());
  }
  return prefixes;
}

}  // namespace qv::exporter::detail
