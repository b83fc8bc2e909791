/*
 * Checks IsValidUtf8 and RepairUtf8 against one table. Valid rows, including one with an embedded
 * NUL and one with four-byte characters, must come back unchanged. In each invalid row, an
 * overlong, surrogate or out-of-range sequence becomes one kFffd per byte, while a valid prefix
 * cut short becomes a single kFffd.
 */
#include "export/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::exporter::detail {
namespace {

// These are the bytes RepairUtf8 is expected to put in place of each rejected subpart.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8Test, ValidityAndRepair) {
  // The NUL row uses an explicit length of 10, because the const char* constructor would stop at
  // the NUL. Rows of eight or more ASCII bytes check text that fills a whole word before and after
  // a bad byte.
  const struct {
    std::string input;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"", true, ""},
      {"plain ascii, longer than one word", true, "plain ascii, longer than one word"},
      {std::string("nul\0inside", 10), true, std::string("nul\0inside", 10)},
      {"é€😀\U0010FFFF", true, "é€😀\U0010FFFF"},
      {"a\xff"
       "b",
       false, "a" + kFffd + "b"},
      {"\xc0\xaf", false, kFffd + kFffd},                          // overlong "/"
      {"\xe0\x80\xaf", false, kFffd + kFffd + kFffd},              // overlong, three bytes
      {"\xed\xa0\x80", false, kFffd + kFffd + kFffd},              // a surrogate
      {"\xf4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xe2\x82", false, kFffd},  // truncated at the end: one subpart
      {"\xe2\x82"
       "x",
       false, kFffd + "x"},
      {"\xf0\x9f\x98"
       "\xf0\x9f\x98\x80",
       false, kFffd + "😀"},
      {"12345678\x80", false, "12345678" + kFffd},  // after a whole ASCII word
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.input), c.valid) << c.input;
    EXPECT_EQ(RepairUtf8(c.input), c.repaired) << c.input;
  }
}

}  // namespace
}  // namespace qv::exporter::detail
