#include "live/message.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qv::live {
namespace {

TEST(MarshalMessageTest, EnvelopeOrderAndEscapes) {
  nlohmann::ordered_json payload;
  payload["zeta"] = "<b>&</b>";
  payload["alpha"] = {"line\u2028sep\u2029", std::string("\x1b[31m") + "red"};
  auto message = MarshalMessage(kLogsChunk, payload);
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(*message,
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

}  // namespace
}  // namespace qv::live
