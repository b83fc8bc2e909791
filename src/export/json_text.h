#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "export/output_sink.h"

namespace qv::exporter::detail {

// Appends `text` as a JSON string: '"' and '\' get a backslash; \b \t \n \f \r stand for their
// control characters and the other characters below 0x20 become \u00xx (lowercase hex);
// everything else, "/", 0x7F and non-ASCII included, is written unchanged. `text` must be valid
// UTF-8 for the result to be valid JSON.
void WriteJsonString(OutputSink& sink, std::string_view text);

// Appends a text value: as WriteJsonString when `text` is valid UTF-8, else as the hex string of
// its bytes (see WriteJsonHexString), so that the document stays valid JSON and no byte is lost.
void WriteJsonText(OutputSink& sink, std::string_view text);

// Appends a binary value as a JSON string of "0x" and two lowercase hex digits per byte.
void WriteJsonHexString(OutputSink& sink, const unsigned char* bytes, size_t size);

// What precedes each value of a row object, in column order: "{" before the first key, ","
// before the others, then the quoted key and ":". Names that are not valid UTF-8 are repaired
// (U+FFFD) so that the keys keep the document valid. Duplicates are kept.
std::vector<std::string> JsonKeyPrefixes(const std::vector<std::string>& column_names);

}  // namespace qv::exporter::detail
