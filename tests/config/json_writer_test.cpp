/*
 * Tests the JSON output helpers. AppendJsonString escapes text, including <, >, & and two
 * separator characters, for embedding; JsonWriter's chained calls build compact text by default,
 * or indented text when given an indent width.
 */
#include "config/json_writer.h"

#include <gtest/gtest.h>

namespace qv::config {
namespace {

TEST(AppendJsonStringTest, EscapesForSafeEmbedding) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"plain é €", "\"plain é €\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA", "\"\\u2028|\\u2029|\xE2\x80\xAA\""},
      {"back\\slash\n\r\t\b\f", R"("back\\slash\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"bad\xC3(", R"("bad\ufffd(")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.text);
    EXPECT_EQ(out, c.json) << c.text;
  }
}

void writeSample(JsonWriter& out) {
  out.BeginObject();
  out.Key("a").Int(-1);
  out.Key("empty_object").BeginObject().EndObject();
  out.Key("empty_array").BeginArray().EndArray();
  out.Key("list").BeginArray().Bool(true).Null().StringArray({"x"}).EndArray();
  out.Key("raw").Raw(R"({"k":[1,2]})");
  out.EndObject();
}

TEST(JsonWriterTest, WritesCompactAndIndentedForms) {
  JsonWriter compact;
  writeSample(compact);
  EXPECT_EQ(
      compact.Text(),
      R"({"a":-1,"empty_object":{},"empty_array":[],"list":[true,null,["x"]],"raw":{"k":[1,2]}})");

  JsonWriter indented(2);
  writeSample(indented);
  // Empty containers stay on one line as {} and [], and Raw text is inserted as given, without
  // re-indenting.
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
}  // namespace qv::config
