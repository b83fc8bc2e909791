#include "export/number_text.h"

#include <cmath>
#include <cstring>

namespace qv::exporter::detail {
namespace {

constexpr int kMaxFixedPointPosition = 16;                 // k above this switches to exponent form
constexpr int kMinFixedPointPosition = -4;                 // k below this switches to exponent form
constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53
constexpr int kMaxFastDecimals = 8;
// Scaled values stay far below 2^53, so that the scaled product is within a tiny fraction of the
// integer it rounds to, and a decimal that reads back as the value is found by rounding.
constexpr double kMaxFastScaled = 8796093022208.0;  // 2^43
constexpr double kMinFastValue = 1e-5;              // smaller values take the exponent form
constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};

// Finds the fewest decimals d (1..8) for which some m / 10^d reads back as exactly `magnitude`,
// and writes m with the point d digits from its end. Below 2^43 / 10^d a double's spacing is far
// finer than 10^-d, so at most one such m exists, it is what rounding the scaled value gives, and
// the first d that works yields the shortest digits, the same ones the general search finds.
// Returns null when no d up to 8 works; prices and rates with a few decimals take this path.
char* writeFewDecimals(char* out, double magnitude) {
  if (magnitude < kMinFastValue) return nullptr;
  for (int d = 1; d <= kMaxFastDecimals; ++d) {
    const double scaled = magnitude * kPowersOfTen[d];
    if (scaled >= kMaxFastScaled) return nullptr;
    const auto m = static_cast<int64_t>(scaled + 0.5);
    if (static_cast<double>(m) / kPowersOfTen[d] != magnitude) continue;
    char digits[24];
    const int n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, m).ptr - digits);
    if (n > d) {
      std::memcpy(out, digits, static_cast<size_t>(n - d));
      out += n - d;
      *out++ = '.';
      std::memcpy(out, digits + (n - d), static_cast<size_t>(d));
      return out + d;
    }
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', static_cast<size_t>(d - n));
    out += d - n;
    std::memcpy(out, digits, static_cast<size_t>(n));
    return out + n;
  }
  return nullptr;
}

char* writeExponent(char* out, int exponent) {
  *out++ = 'e';
  if (exponent < 0) {
    *out++ = '-';
    exponent = -exponent;
  }
  return std::to_chars(out, out + 4, exponent).ptr;
}

char* fill(char* out, char c, int count) {
  if (count <= 0) return out;
  std::memset(out, c, static_cast<size_t>(count));
  return out + count;
}

}  // namespace

char* WriteShortestDouble(char* out, double value) {
  if (value == 0) {
    if (std::signbit(value)) *out++ = '-';
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  if (std::isinf(value)) {
    if (value < 0) *out++ = '-';
    std::memcpy(out, "1e999", 5);
    return out + 5;
  }
  // Integral values below 2^53 are exactly their integer, whose digits are already the shortest
  // form; volumes and whole prices take this path without the general digit search.
  if (std::fabs(value) < kExactIntegerLimit) {
    const auto whole = static_cast<int64_t>(value);
    if (static_cast<double>(whole) == value) {
      out = WriteInt64(out, whole);
      std::memcpy(out, ".0", 2);
      return out + 2;
    }
  }

  if (char* end = writeFewDecimals(value < 0 ? out + 1 : out, std::fabs(value)); end != nullptr) {
    if (value < 0) *out = '-';
    return end;
  }

  // The scientific form of to_chars carries the shortest round-trip digits: "-d.ddde-07".
  char sci[kMaxNumberChars];
  const char* const sci_end =
      std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  char digits[20];
  int n = 0;
  digits[n++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') digits[n++] = *p++;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  ++p;  // the exponent's sign is always written
  int sci_exponent = 0;
  std::from_chars(p, sci_end, sci_exponent);
  if (negative_exponent) sci_exponent = -sci_exponent;

  const int k = sci_exponent + 1;  // position of the decimal point after the first digit
  const int e = k - n;
  if (e >= 0 && k <= kMaxFixedPointPosition) {
    std::memcpy(out, digits, static_cast<size_t>(n));
    out = fill(out + n, '0', e);
    std::memcpy(out, ".0", 2);
    return out + 2;
  }
  if (k > 0 && k <= kMaxFixedPointPosition) {
    std::memcpy(out, digits, static_cast<size_t>(k));
    out += k;
    *out++ = '.';
    std::memcpy(out, digits + k, static_cast<size_t>(n - k));
    return out + (n - k);
  }
  if (k <= 0 && k >= kMinFixedPointPosition) {
    *out++ = '0';
    *out++ = '.';
    out = fill(out, '0', -k);
    std::memcpy(out, digits, static_cast<size_t>(n));
    return out + n;
  }
  *out++ = digits[0];
  if (n > 1) {
    *out++ = '.';
    std::memcpy(out, digits + 1, static_cast<size_t>(n - 1));
    out += n - 1;
  }
  return writeExponent(out, k - 1);
}

char* WriteHexBytes(char* out, const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  *out++ = '0';
  *out++ = 'x';
  for (size_t i = 0; i < size; ++i) {
    *out++ = kDigits[bytes[i] >> 4];
    *out++ = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace qv::exporter::detail
