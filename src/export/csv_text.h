#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "export/output_sink.h"

namespace qv::exporter::detail {

// Appends one CSV field: when the bytes hold a comma, a double quote, a line feed or a carriage
// return they are enclosed in double quotes with every inner quote doubled; otherwise they are
// written unchanged (blanks included). The bytes are not validated as UTF-8.
void write_csv_field(OutputSink& sink, std::string_view bytes);

// Appends the header line: the column names as CSV fields separated by "," and ended by "\n".
void WriteCsvHeader(OutputSink& sink, const std::vector<std::string>& column_names);

}  // namespace qv::exporter::detail
