#include "live/message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace qv::live {
namespace {

TEST(MarshalMessageTest, EnvelopeOrderAndEscapes) {
  nlohmann::ordered_json payload;
  payload["zeta"] = "<b>&</b>";
  payload["alpha"] = {"line\u2028sep\u2029", std::string("\x1b[31m") + "red"};
  auto message = MarshalMessage(kLogsChunk, payload);
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(
      *message,
      "{\"type\":\"logs:chunk\",\"payload\":{\"zeta\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\","
      "\"alpha\":[\"line\\u2028sep\\u2029\",\"\\u001b[31mred\"]}}");
  // Still valid JSON that decodes back to the same values.
  auto decoded = nlohmann::json::parse(*message);
  EXPECT_EQ(decoded["payload"]["zeta"], "<b>&</b>");
}

TEST(MarshalMessageTest, InvalidUtf8IsReplaced) {
  nlohmann::ordered_json payload;
  payload["lines"] = {std::string("bad \xff byte")};
  auto message = MarshalMessage(kLogsChunk, payload);
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(nlohmann::json::parse(*message)["payload"]["lines"][0], "bad \ufffd byte");
}

// Keys and the type go through the same escaping as values, and invalid bytes become the \ufffd
// escape, so a message is plain ASCII-safe JSON whatever the log lines hold.
TEST(MarshalMessageTest, KeysTypeAndInvalidBytesUseTheWritersEscaping) {
  using nlohmann::ordered_json;
  ordered_json payload;
  payload["k<\xff>"] = ordered_json::array({ordered_json::array({"\xE2\x80\xA8", "cut \xE2\x82"})});
  auto message = MarshalMessage("a&b", payload);
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(*message, R"({"type":"a\u0026b","payload":{"k\u003c\ufffd\u003e":[["\u2028",)"
                      R"("cut \ufffd\ufffd"]]}})");
}

// Without strings to escape the text equals nlohmann's own compact dump: member order, nesting,
// empty containers and every number form.
TEST(MarshalJSONTest, MatchesNlohmannWhereNothingIsEscaped) {
  nlohmann::ordered_json value;
  value["zeta"] = nlohmann::ordered_json::object();
  value["alpha"] = nlohmann::ordered_json::array();
  value["numbers"] = {0,
                      -7,
                      18446744073709551615ULL,
                      -9223372036854775807LL - 1,
                      1.0,
                      0.1,
                      -0.0,
                      1e300,
                      5e-324,
                      std::nan(""),
                      std::numeric_limits<double>::infinity()};
  value["flags"] = {true, false, nullptr};
  value["nested"] = {{"b", {{"c", {1, {{"d", "é €"}}}}}}, {"a", "plain/text"}};
  auto text = MarshalJSON(value);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, value.dump());
  EXPECT_EQ(*MarshalJSON(nlohmann::ordered_json(2.5)), "2.5");
}

TEST(MarshalJSONTest, DiscardedValueIsAnError) {
  nlohmann::ordered_json payload;
  payload["x"] = nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  EXPECT_FALSE(MarshalMessage(kLogsChunk, payload).ok());
}

}  // namespace
}  // namespace qv::live
