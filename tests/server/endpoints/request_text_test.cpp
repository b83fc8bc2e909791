/*
 * Unit checks of the request text helpers: a strict decimal parser for 64-bit integers, and
 * trimming and lower-casing that treat Unicode blanks and some non-ASCII letters specially.
 */
#include "server/endpoints/request_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace qv::endpoints {
namespace {

TEST(ParseDecimalInt64Test, SignAndDigitsWithinSixtyFourBits) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  };
  // Accepts only an optional single sign followed by digits, leading zeros included. Blanks,
  // separators, base prefixes and fractions are refused, and a value one past either end of int64
  // gives nullopt instead of wrapping around.
  const Case cases[] = {
      {"0", 0},
      {"100000000", 100'000'000},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {"abc", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDecimalInt64(c.text), c.want) << c.text;
}

TEST(RequestTextTest, TrimsUnicodeBlanksAndLowersOntoAscii) {
  // Multibyte blanks are trimmed along with the ASCII ones, from both ends, while the blank
  // between x and y stays.
  EXPECT_EQ(trimSpace(" \t\v\f\r\n x y \xC2\xA0\xE2\x80\x80\xE3\x80\x80"), "x y");
  EXPECT_EQ(trimSpace("\xC2\x85json\xC2\x85"), "json");
  EXPECT_EQ(trimSpace("\xC2"), "\xC2");  // a lone lead byte is not a blank
  EXPECT_EQ(trimSpace("   "), "");

  EXPECT_EQ(toLower(" JSON Csv "), " json csv ");
  // Non-ASCII letters whose lower case is an ASCII letter are mapped onto that letter, so keyword
  // screening cannot be dodged with them.
  EXPECT_EQ(toLower("\xC4\xB0NSERT ROLLBAC\xE2\x84\xAA"), "insert rollback");
  EXPECT_EQ(toLower("\xC3\x89T\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // other letters keep their bytes
}

}  // namespace
}  // namespace qv::endpoints
