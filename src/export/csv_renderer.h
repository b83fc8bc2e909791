#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "export/csv_text.h"
#include "export/output_sink.h"

namespace qv::exporter::detail {

// Renders the rows of a prepared, bound statement as CSV lines ended by "\n": NULL as an empty
// field, integers in decimal, doubles in their shortest round-trip form, texts as CSV fields,
// BLOBs as "0x" and lowercase hex. With `header` set, the first line holds `column_names`.
// Returns the last sqlite3_step code: SQLITE_DONE when every row was rendered.
int RenderCsv(sqlite3_stmt* statement, bool header, const std::vector<std::string>& column_names,
              OutputSink& sink);

}  // namespace qv::exporter::detail
