/*
 * Writes CSV fields and header lines to an OutputSink. write_csv_field scans the bytes against a
 * 256-entry table and either appends them unchanged or writes them quoted through a single
 * Reserve/Commit pair.
 */
#include "export/csv_text.h"

#include <array>

namespace qv::exporter::detail {
namespace {

constexpr std::array<bool, 256> kNeedsQuoting = [] {
  std::array<bool, 256> table{};
  table[','] = table['"'] = table['\n'] = table['\r'] = true;
  return table;
}();

void writeQuoted(OutputSink& sink, const unsigned char* bytes, size_t size) {
  // Worst case, every byte is a quote and is doubled, plus the two enclosing quotes: three quotes
  // need 8 bytes.
  char* out = sink.Reserve(2 * size + 2);
  *out++ = '"';
  for (size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(bytes[i]);
    if (c == '"') *out++ = '"';
    *out++ = c;
  }
  *out++ = '"';
  sink.Commit(out);
}

}  // namespace

void write_csv_field(OutputSink& sink, std::string_view bytes) {
  // Unsigned, so bytes of 0x80 and above index 128..255 of the table, not negative positions.
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (kNeedsQuoting[data[i]]) {
      writeQuoted(sink, data, bytes.size());
      return;
    }
  }
  sink.Append(bytes);
}

void WriteCsvHeader(OutputSink& sink, const std::vector<std::string>& column_names) {
  for (size_t i = 0; i < column_names.size(); ++i) {
    if (i > 0) sink.Append(',');
    write_csv_field(sink, column_names[i]);
  }
  sink.Append('\n');
}

}  // namespace qv::exporter::detail
