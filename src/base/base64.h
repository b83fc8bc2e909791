#pragma once

#include <string>
#include <string_view>

namespace qv::base {

// Standard Base64 (the "+/" alphabet) with "=" padding.
std::string Base64Encode(std::string_view bytes);

}  // namespace qv::base
