#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::base {

// The SHA-256 digest (FIPS 180-4) of `bytes`.
std::array<std::uint8_t, 32> Sha256(std::string_view bytes);
// The same digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);

}  // namespace qv::base
