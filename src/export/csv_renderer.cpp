/*
 * Streams the rows of a prepared SQLite statement as CSV into an OutputSink. An optional header
 * line comes first, then one line per row with comma-separated fields. Each field is written
 * according to the storage type its column has in that row.
 */
#include "export/csv_renderer.h"

#include <cmath>

#include "export/number_text.h"

namespace qv::exporter::detail {
namespace {

void writeCsvValue(sqlite3_stmt* statement, int column, OutputSink& sink) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER: {
      // Numbers reserve a fixed maximum width, and Commit keeps only the characters actually
      // written.
      char* out = sink.Reserve(kMaxNumberChars);
      sink.Commit(WriteInt64(out, sqlite3_column_int64(statement, column)));
      return;
    }
    case SQLITE_FLOAT: {
      const double value = sqlite3_column_double(statement, column);
      if (std::isnan(value)) return;  // SQLite stores NaN as NULL; be safe if one appears
      char* out = sink.Reserve(kMaxNumberChars);
      sink.Commit(WriteShortestDouble(out, value));
      return;
    }
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      const auto size = static_cast<size_t>(sqlite3_column_bytes(statement, column));
      // Only text goes through write_csv_field; numbers and hex bytes are written as they are.
      write_csv_field(sink, std::string_view(text == nullptr ? "" : text, size));
      return;
    }
    case SQLITE_BLOB: {
      const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(statement, column));
      const auto size = static_cast<size_t>(sqlite3_column_bytes(statement, column));
      // The reservation allows two hex characters per byte plus two more; for example, a 3-byte
      // blob reserves 8.
      char* out = sink.Reserve(2 * size + 2);
      sink.Commit(WriteHexBytes(out, blob, size));
      return;
    }
    default:  // NULL: an empty field
      return;
  }
}

}  // namespace

int RenderCsv(sqlite3_stmt* statement, bool header, const std::vector<std::string>& column_names,
              OutputSink& sink) {
  // The column count comes from `column_names`, not from the statement.
  const int columns = static_cast<int>(column_names.size());
  if (header) WriteCsvHeader(sink, column_names);
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    for (int i = 0; i < columns; ++i) {
      if (i > 0) sink.Append(',');
      writeCsvValue(statement, i, sink);
    }
    sink.Append('\n');
  }
  // Returns the last step result: SQLITE_DONE after the final row, or an error code. Rows already
  // written stay in the sink either way.
  return rc;
}

}  // namespace qv::exporter::detail
