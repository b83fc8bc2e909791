/*
 * Tests the number writers. For WriteShortestDouble it checks the layout, the bit-exact round trip
 * and, for decimal-like values, that its digits match std::to_chars; WriteInt64 and WriteHexBytes
 * get spot checks. Each writer fills a caller's buffer of kMaxNumberChars and returns the end
 * pointer, and the tests build strings from that range.
 */
#include "export/number_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace qv::exporter::detail {
namespace {

std::string Shortest(double value) {
  char buffer[kMaxNumberChars];
  // WriteShortestDouble returns the end of what it wrote, so the string spans from buffer to that
  // pointer.
  return std::string(buffer, WriteShortestDouble(buffer, value));
}

// The cases fix the switch points between forms. Fixed notation with a trailing ".0" runs up to
// 1e15 and down to 0.00001, exponent form starts at 1e16 and at 1e-6, and infinities are written
// as 1e999 or -1e999, which strtod reads back as infinity.
TEST(NumberTextTest, ShortestDoubleLayout) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-3.0, "-3.0"},
      {1234.0, "1234.0"},
      {1e15, "1000000000000000.0"},
      {1.2345e15, "1234500000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},  // 2^53 + 1 rounds to 2^53
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1.234e20, "1.234e20"},
      {12.34, "12.34"},
      {123456.789, "123456.789"},
      {0.5, "0.5"},
      {0.001234, "0.001234"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-300, "-2.5e-300"},
      {5e-324, "5e-324"},  // the smallest subnormal
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789012345.67, "123456789012345.67"},
      {1234567890123456.7, "1234567890123456.8"},
      {std::numeric_limits<double>::infinity(), "1e999"},
      {-std::numeric_limits<double>::infinity(), "-1e999"},
  };
  for (const auto& c : cases) EXPECT_EQ(Shortest(c.value), c.text) << c.text;
}

TEST(NumberTextTest, ShortestDoubleReadsBackBitForBit) {
  std::mt19937_64 random(20261215);
  for (int i = 0; i < 200000; ++i) {
    // Random 64-bit patterns reach subnormals, extreme exponents and both signs; non-finite
    // patterns are skipped here.
    const double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    const std::string text = Shortest(value);
    ASSERT_LE(text.size(), kMaxNumberChars);
    const double back = std::strtod(text.c_str(), nullptr);
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(value)) << text;
    // Never a "+" exponent nor a bare integer: a reader can tell it from an INTEGER column.
    ASSERT_EQ(text.find('+'), std::string::npos) << text;
    ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
  }
}

// The significant digits of a fixed-point text such as "-0.00123" or "12.5": "123", "125".
std::string SignificantDigits(const std::string& text) {
  std::string digits;
  for (char c : text) {
    // Leading zeros are dropped but later zeros are kept: "-0.00123" gives "123" and "120.5" gives
    // "1205".
    if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
  }
  return digits;
}

TEST(NumberTextTest, DecimalLikeValuesGetTheShortestDigits) {
  // Prices, rates and small fractions: the values that a quick decimal search handles.
  std::mt19937_64 random(7);
  for (int i = 0; i < 300000; ++i) {
    const int decimals = static_cast<int>(random() % 10);
    // Mantissas fall in [-5e10, 5e10) and are divided by a power of ten from 10^0 to 10^9, with
    // every third value divided by a further 1e4.
    const auto mantissa = static_cast<int64_t>(random() % 100000000000ULL) - 50000000000LL;
    const double value =
        static_cast<double>(mantissa) / std::pow(10.0, decimals) / (i % 3 == 0 ? 1e4 : 1.0);
    // Whole numbers are skipped because SignificantDigits would count the zero of their ".0" and
    // disagree with the reference.
    if (value == std::trunc(value) || std::fabs(value) < 1e-5) continue;
    const std::string text = Shortest(value);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    if (text.find('e') != std::string::npos) continue;
    char sci[kMaxNumberChars];
    // std::to_chars in scientific form with no precision gives the shortest round-trip digits,
    // which serve as the reference.
    const std::string reference(
        sci, std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr);
    std::string reference_digits = reference.substr(0, reference.find('e'));
    std::erase(reference_digits, '.');
    // With the exponent already cut off, removing the point and the sign leaves only the digits:
    // "-1.25e+01" gives "125".
    std::erase(reference_digits, '-');
    ASSERT_EQ(SignificantDigits(text), reference_digits) << text << " vs " << reference;
  }
}

TEST(NumberTextTest, IntegersAndHex) {
  char buffer[kMaxNumberChars];
  // INT64_MIN is the one int64_t whose magnitude has no int64_t form, which makes it the edge case
  // for writing the sign.
  EXPECT_EQ(std::string(buffer, WriteInt64(buffer, std::numeric_limits<int64_t>::min())),
            "-9223372036854775808");
  EXPECT_EQ(std::string(buffer, WriteInt64(buffer, 0)), "0");
  const unsigned char bytes[] = {0x00, 0xff, 0x1a};
  // Each byte becomes two lowercase hex digits after "0x", leading zero digits kept, and a length
  // of zero gives the bare prefix.
  EXPECT_EQ(std::string(buffer, WriteHexBytes(buffer, bytes, 3)), "0x00ff1a");
  EXPECT_EQ(std::string(buffer, WriteHexBytes(buffer, bytes, 0)), "0x");
}

}  // namespace
}  // namespace qv::exporter::detail
