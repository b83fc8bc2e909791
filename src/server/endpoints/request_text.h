#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::endpoints {

// `text` without leading and trailing white space: the ASCII blanks (tab, line feed, vertical
// tab, form feed, carriage return, space) and the Unicode ones (U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). A view into `text`.
std::string_view trimSpace(std::string_view text);

// `text` lower-cased for comparing with ASCII words ("json", "select ", "pragma"): ASCII letters
// are lowered, and so are the two characters whose lower case is ASCII, U+0130 (to "i") and the
// Kelvin sign U+212A (to "k"). Every other byte is kept, so an ASCII substring of the result is
// exactly what a full Unicode lower-casing would give there.
std::string toLower(std::string_view text);

// A signed 64-bit decimal integer: an optional "+" or "-", then one or more ASCII digits, nothing
// else (no blanks, no underscores). Nothing when malformed or out of range.
std::optional<std::int64_t> parseDecimalInt64(std::string_view text);

}  // namespace qv::endpoints
