#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>

namespace qv::exporter::detail {

// Room that WriteShortestDouble and WriteInt64 need at most.
inline constexpr size_t kMaxNumberChars = 32;

// Writes the decimal digits of `value` (with "-" when negative) at `out`; returns the new end.
inline char* WriteInt64(char* out, int64_t value) {
  return std::to_chars(out, out + kMaxNumberChars, value).ptr;
}

// Writes the shortest decimal text that reads back as exactly `value` and returns the new end.
// With the shortest digits d1..dn and decimal exponent e (value = d1..dn × 10^e), k = n + e:
//   zero                 "0.0" / "-0.0"
//   e >= 0, k <= 16      digits, e zeros, ".0"           1234.0, 1000000000000000.0
//   e < 0, 0 < k <= 16   digits with the point after k   12.34
//   -5 < k <= 0          "0.", -k zeros, digits          0.001234
//   otherwise            d1[.d2..dn]e<k-1>               1e16, 1.5e-7, 1.234e20
// The exponent has no "+" and no leading zeros. Infinities are written as "1e999" and "-1e999",
// which read back as infinities in JSON and CSV readers. `value` must not be NaN.
char* WriteShortestDouble(char* out, double value);

// Writes "0x" and two lowercase hexadecimal digits per byte; needs 2 + 2 * size bytes.
char* WriteHexBytes(char* out, const unsigned char* bytes, size_t size);

}  // namespace qv::exporter::detail
