/*
 * Checks Base64Encode and Base64Decode against the RFC 4648 vectors, round-tripping each pair. It
 * also checks that decoding returns nullopt for text that a padded encoder could not have
 * produced.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::base {
namespace {

TEST(Base64Test, EncodesTheRfc4648VectorsAndHighBytes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // Bytes above 0x7f and the last two alphabet characters.
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\x00\x00", 2), "AAA="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.out) << c.in;
    EXPECT_EQ(Base64Decode(c.out), c.in) << c.out;
  }
}

TEST(Base64Test, RefusesWhatEncodeCannotHaveWritten) {
  // The inputs cover short and excess padding, missing padding, padding in the middle or at the
  // start, data after "=", and a character outside the alphabet.
  for (const char* text : {"Zg=", "Zg", "Z===", "Zg==Zg==", "Zm9v!A==", "Zm=v", "=Zm9"}) {
    EXPECT_EQ(Base64Decode(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace qv::base
