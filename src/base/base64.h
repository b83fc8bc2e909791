#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::base {

// Standard Base64 (the "+/" alphabet) with "=" padding.
std::string Base64Encode(std::string_view bytes);
// The bytes of Base64Encode's text; nothing when `text` is not such a text (a length that is not a
// multiple of four, a character outside the alphabet, padding anywhere but at the end).
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace qv::base
