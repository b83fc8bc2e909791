#include "export/json_renderer.h"

#include <array>
#include <cmath>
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

void writeHexString(OutputSink& sink, const unsigned char* bytes, size_t size) {
  char* out = sink.Reserve(2 * size + 4);
  *out++ = '"';
  out = WriteHexBytes(out, bytes, size);
  *out++ = '"';
  sink.Commit(out);
}

// Texts that are not valid UTF-8 are written as hex so that the document stays valid JSON and
// no byte is lost.
void writeJsonText(OutputSink& sink, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t plain = 0;
  while (plain < size && kPlainAscii[bytes[plain]]) ++plain;
  if (plain < size && !IsValidUtf8(text.substr(plain))) {
    writeHexString(sink, bytes, size);
    return;
  }
  char* out = sink.Reserve(plain + kMaxEscapeBytes * (size - plain) + 2);
  *out++ = '"';
  std::memcpy(out, bytes, plain);
  out = writeEscaped(out + plain, bytes + plain, size - plain);
  *out++ = '"';
  sink.Commit(out);
}

void writeJsonValue(sqlite3_stmt* statement, int column, OutputSink& sink) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER: {
      char* out = sink.Reserve(kMaxNumberChars);
      sink.Commit(WriteInt64(out, sqlite3_column_int64(statement, column)));
      return;
    }
    case SQLITE_FLOAT: {
      const double value = sqlite3_column_double(statement, column);
      if (std::isnan(value)) break;  // SQLite stores NaN as NULL; be safe if one appears
      char* out = sink.Reserve(kMaxNumberChars);
      sink.Commit(WriteShortestDouble(out, value));
      return;
    }
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      const auto size = static_cast<size_t>(sqlite3_column_bytes(statement, column));
      writeJsonText(sink, std::string_view(text == nullptr ? "" : text, size));
      return;
    }
    case SQLITE_BLOB: {
      const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(statement, column));
      writeHexString(sink, blob, static_cast<size_t>(sqlite3_column_bytes(statement, column)));
      return;
    }
    default:
      break;
  }
  sink.Append("null");
}

// What precedes each value in a row object: "{" or "," and the quoted key and ":", built once.
std::vector<std::string> keyPrefixes(const std::vector<std::string>& column_names) {
  std::vector<std::string> prefixes;
  prefixes.reserve(column_names.size());
  StringSink sink;
  for (size_t i = 0; i < column_names.size(); ++i) {
    sink.Append(i == 0 ? '{' : ',');
    // Keys must keep the document valid even when a name is not valid UTF-8.
    WriteJsonString(sink, RepairUtf8(column_names[i]));
    sink.Append(':');
    prefixes.push_back(sink.Take());
  }
  return prefixes;
}

}  // namespace

void WriteJsonString(OutputSink& sink, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  char* out = sink.Reserve(kMaxEscapeBytes * text.size() + 2);
  *out++ = '"';
  out = writeEscaped(out, bytes, text.size());
  *out++ = '"';
  sink.Commit(out);
}

int RenderJson(sqlite3_stmt* statement, const std::vector<std::string>& column_names,
               OutputSink& sink) {
  const std::vector<std::string> prefixes = keyPrefixes(column_names);
  const int columns = static_cast<int>(prefixes.size());
  sink.Append('[');
  int rc;
  bool first_row = true;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    if (!first_row) sink.Append(',');
    first_row = false;
    if (columns == 0) sink.Append('{');
    for (int i = 0; i < columns; ++i) {
      sink.Append(prefixes[i]);
      writeJsonValue(statement, i, sink);
    }
    sink.Append('}');
  }
  sink.Append(']');
  return rc;
}

}  // namespace qv::exporter::detail
