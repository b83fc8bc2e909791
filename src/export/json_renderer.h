#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "export/json_text.h"
#include "export/output_sink.h"

namespace qv::exporter::detail {

// Renders the rows of a prepared, bound statement as one JSON array of objects without any
// blanks: each row an object whose keys are `column_names` in column order (duplicates kept)
// and whose values are null, integers, doubles in their shortest round-trip form, strings for
// valid UTF-8 texts, and "0x"-and-lowercase-hex strings for BLOBs and for texts that are not
// valid UTF-8. Returns the last sqlite3_step code: SQLITE_DONE when every row was rendered.
int RenderJson(sqlite3_stmt* statement, const std::vector<std::string>& column_names,
               OutputSink& sink);

}  // namespace qv::exporter::detail
