/*
 * RenderJson steps the statement and turns each row into one object of the output array. Each
 * column's precomputed key prefix is written first, then writeJsonValue picks the value's form
 * from the column's storage type. Integers and doubles go through the number writers into reserved
 * room, texts and BLOBs through the JSON string writers, and any other type is written as null.
 */
#include "export/json_renderer.h"

#include <cmath>

#include "export/json_text.h"
#include "export/number_text.h"

namespace qv::exporter::detail {
namespace {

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
      WriteJsonText(sink, std::string_view(text == nullptr ? "" : text, size));
      return;
    }
    case SQLITE_BLOB: {
      const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(statement, column));
      WriteJsonHexString(sink, blob, static_cast<size_t>(sqlite3_column_bytes(statement, column)));
      return;
    }
    default:
      break;
  }
  sink.Append("null");
}

}  // namespace

int RenderJson(sqlite3_stmt* statement, const std::vector<std::string>& column_names,
               OutputSink& sink) {
  const std::vector<std::string> prefixes = JsonKeyPrefixes(column_names);
  const int columns = static_cast<int>(prefixes.size());
  sink.Append('[');
  int rc;
  bool first_row = true;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    if (!first_row) sink.Append(',');
    first_row = false;
    // With no columns there is no prefix to open the object, so the brace is written here and each
    // row renders as {}.
    if (columns == 0) sink.Append('{');
    for (int i = 0; i < columns; ++i) {
      sink.Append(prefixes[i]);
      writeJsonValue(statement, i, sink);
    }
    sink.Append('}');
  }
  sink.Append(']');
  // rc is the code that ended the loop. Anything but SQLITE_DONE means rows are missing, and the
  // caller treats it as a failure.
  return rc;
}

}  // namespace qv::exporter::detail
