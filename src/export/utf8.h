#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::exporter::detail {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence. An embedded NUL byte is valid (it is U+0000).
bool IsValidUtf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, one replacement per maximal
// ill-formed subpart (the Unicode recommendation, as most decoders do it).
std::string RepairUtf8(std::string_view text);

}  // namespace qv::exporter::detail
