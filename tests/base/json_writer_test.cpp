#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qv::base {
namespace {

// U+FFFD as the parser hands it back.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string replacements(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += kReplacement;
  return out;
}

// Each text is written, the result compared byte for byte, then parsed back by an independent
// parser (which refuses raw control characters and invalid UTF-8) and compared with the text it
// stands for: the input itself, or the input with each invalid byte read as U+FFFD.
TEST(AppendJsonStringTest, EscapesAndParsesBack) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string json;
    std::optional<std::string> decoded = std::nullopt;  // the text itself when unset
  };
  std::string controls;
  // The string holds every byte below 0x20 plus 0x7f. In the expected JSON, 0x7f stays raw, and
  // \b, \t, \n, \f and \r use their short escapes.
  for (char c = 0x00; c < 0x20; ++c) controls += c;
  controls += '\x7f';
  // <, > and & are escaped, as are the two line separators, but the code point after them is not,
  // and / is left as it is. A truncated sequence followed by a valid one replaces only the
  // truncated bytes.
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"control characters", controls,
       R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
       R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d)"
       "\\u001e\\u001f\x7f\""},
      {"quotes and backslashes", R"(say "hi" \ \\n /)", R"("say \"hi\" \\ \\\\n /")"},
      {"html-sensitive", R"(<a href="x">&amp;</a>)",
       R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"line and paragraph separators", "\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA",
       "\"\\u2028|\\u2029|\xE2\x80\xAA\""},
      {"two-byte", "\xC2\x80 \xC3\xA9 \xDF\xBF", "\"\xC2\x80 \xC3\xA9 \xDF\xBF\""},
      {"three-byte", "\xE0\xA0\x80 \xE2\x82\xAC \xEF\xBF\xBF",
       "\"\xE0\xA0\x80 \xE2\x82\xAC \xEF\xBF\xBF\""},
      {"four-byte", "\xF0\x90\x80\x80 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
       "\"\xF0\x90\x80\x80 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\""},
      {"lone continuation", "a\x80z\xBF", R"("a\ufffdz\ufffd")",
       "a" + replacements(1) + "z" + replacements(1)},
      {"lead byte before ASCII", "bad\xC3(", R"("bad\ufffd(")", "bad" + replacements(1) + "("},
      {"overlong two-byte", "\xC0\xAF\xC1\xBF", R"("\ufffd\ufffd\ufffd\ufffd")", replacements(4)},
      {"overlong three-byte", "\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")", replacements(3)},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", R"("\ufffd\ufffd\ufffd\ufffd")", replacements(4)},
      {"truncated at the end", "ab\xE2\x82", R"("ab\ufffd\ufffd")", "ab" + replacements(2)},
      {"truncated four-byte at the end", "\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")",
       replacements(3)},
      {"truncated before a valid sequence", "\xE2\x82\xC3\xA9", "\"\\ufffd\\ufffd\xC3\xA9\"",
       replacements(2) + "\xC3\xA9"},
      {"encoded surrogates", "\xED\xA0\x80\xED\xBF\xBF",
       R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")", replacements(6)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", replacements(4)},
      {"bytes above F4", "\xF5\x80\xFE\xFF", R"("\ufffd\ufffd\ufffd\ufffd")", replacements(4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendJsonString(out, c.text);
    EXPECT_EQ(out, c.json);
    // Parsing without exceptions yields a discarded value on bad input, which is_string rejects.
    nlohmann::json parsed = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(parsed.is_string()) << out;
    EXPECT_EQ(parsed.get<std::string>(), c.decoded.value_or(c.text));
  }
}

void writeSample(JsonWriter& out) {
  out.BeginObject();
  out.Key("a").Int(-1);
  out.Key("empty_object").BeginObject().EndObject();
  out.Key("empty_array").BeginArray().EndArray();
  // StringArray writes a whole nested array as one element of the list.
  out.Key("list").BeginArray().Bool(true).Null().StringArray({"x"}).EndArray();
  // Raw inserts its text as given, so it stays compact even in indented output.
  out.Key("raw").Raw(R"({"k":[1,2]})");
  out.EndObject();
}

TEST(JsonWriterTest, WritesCompactAndIndentedForms) {
  JsonWriter compact;
  writeSample(compact);
  EXPECT_EQ(
      compact.Text(),
      R"({"a":-1,"empty_object":{},"empty_array":[],"list":[true,null,["x"]],"raw":{"k":[1,2]}})");

  // An indent of 2 puts each element on its own line, but empty containers stay {} and [].
  JsonWriter indented(2);
  writeSample(indented);
  EXPECT_EQ(indented.Text(), R"({
  "a": -1,
  "empty_object": {},
  "empty_array": [],
  "list": [
    true,
    null,
    [
      "x"
    ]
  ],
  "raw": {"k":[1,2]}
})");
}

}  // namespace
}  // namespace qv::base
