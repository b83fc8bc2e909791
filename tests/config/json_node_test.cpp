/*
 * Tests ParseFirstJsonValue, which reads one JSON value from the start of a text into a JsonNode
 * tree and ignores what follows, and tests JsonNode::AsInt64. A node keeps its raw source slice,
 * its kind, decoded string text, array elements, and object members in written order with
 * duplicates included.
 */
#include "config/json_node.h"

#include <gtest/gtest.h>

namespace qv::config {
namespace {

TEST(ParseFirstJsonValueTest, KeepsMemberOrderDuplicatesAndRawText) {
  const std::string input = R"( {"b": [1, {"x":null}], "a":true, "b":"two"} trailing)";
  auto node = ParseFirstJsonValue(input);
  ASSERT_TRUE(node.ok()) << node.error().Message();
  // raw starts at the value itself, so the leading space and the text after the closing brace are
  // left out.
  EXPECT_EQ(node->raw, R"({"b": [1, {"x":null}], "a":true, "b":"two"})");
  ASSERT_EQ(node->members.size(), 3u);
  EXPECT_EQ(node->members[0].key, "b");
  EXPECT_EQ(node->members[0].value.raw, R"([1, {"x":null}])");
  EXPECT_EQ(node->members[0].value.elements[1].raw, R"({"x":null})");
  EXPECT_EQ(node->members[1].value.kind, JsonNode::Kind::kBool);
  EXPECT_EQ(node->members[2].value.text, "two");
}

TEST(ParseFirstJsonValueTest, DecodesStrings) {
  struct Case {
    std::string input;
    std::string text;
  };
  const Case cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // surrogate pair
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},          // lone high surrogate
      {R"("\ude00\ud83d\u0041")",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "A"},
      {"\"a\xFF\"", "a\xEF\xBF\xBD"},  // invalid UTF-8 byte
      {"\"\xE2\x80\xA8\"", "\xE2\x80\xA8"},
  };
  for (const Case& c : cases) {
    // Unpaired surrogates, in either order, and the invalid byte each become the same three-byte
    // sequence, while a valid surrogate pair combines into one four-byte sequence.
    auto node = ParseFirstJsonValue(c.input);
    ASSERT_TRUE(node.ok()) << c.input << ": " << node.error().Message();
    EXPECT_EQ(node->text, c.text) << c.input;
  }
}

TEST(ParseFirstJsonValueTest, RejectsMalformedText) {
  struct Case {
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {R"({"a" 1})", "invalid character '1' after object key at offset 5"},
      {R"({"a":1,})",
       "invalid character '}' looking for beginning of object key string at offset 7"},
      {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
      {"[1 2]", "invalid character '2' after array element at offset 3"},
      {"nul", "unexpected end of JSON input"},
      {"nulL", "invalid character 'L' in literal at offset 3"},
      {"01", "0"},  // a complete value followed by text that is not read
      {"-", "unexpected end of JSON input"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal at offset 2"},
      {"\"a\nb\"", "invalid character byte 0x0a in string literal at offset 2"},
      {R"("\x")", "invalid character 'x' in string escape code at offset 2"},
      {R"("\u12G4")", "invalid character '1' in \\u hexadecimal character escape at offset 3"},
      {std::string(1001, '['), "JSON nesting deeper than 1000 levels"},
  };
  for (const Case& c : cases) {
    // Offsets are zero-based byte positions: in {"a" 1} the 1 is at index 5. When parsing
    // succeeds, as for "01", which stops after the complete value 0, the expected string is
    // compared with raw.
    auto node = ParseFirstJsonValue(c.input);
    if (!node.ok()) {
      EXPECT_EQ(node.error().Message(), c.message) << c.input.substr(0, 20);
    } else {
      EXPECT_EQ(node->raw, c.message) << c.input.substr(0, 20);
    }
  }
}

TEST(JsonNodeTest, AsInt64TakesOnlyWholeNumbersInRange) {
  struct Case {
    std::string input;
    std::optional<int64_t> value;
  };
  // Only integer literals within int64 range pass: one past INT64_MAX, a decimal point, an
  // exponent and a string all give nullopt, even when the value is whole.
  const Case cases[] = {
      {"0", 0},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\"5\"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto node = ParseFirstJsonValue(c.input);
    ASSERT_TRUE(node.ok());
    EXPECT_EQ(node->AsInt64(), c.value) << c.input;
  }
}

}  // namespace
}  // namespace qv::config
