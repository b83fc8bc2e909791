#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "support/log_capture.h"

namespace qv::controller::testing {

// A fetcher read from its configuration text, the way the configuration file gives it.
inline config::JSONFetcher Fetcher(std::string_view json) {
  auto fetcher = config::ParseFetcher(json);
  EXPECT_TRUE(fetcher.ok()) << json;
  return fetcher.ok() ? *fetcher : config::JSONFetcher{};
}

// The captured lines without their time stamps: "<symbol> <message>", empty lines kept.
inline std::vector<std::string> Messages(const qv::testing::LogCapture& capture) {
  std::vector<std::string> messages;
  for (const std::string& line : capture.Lines()) {
    const auto stamp_end = line.find("] ");
    messages.push_back(stamp_end == std::string::npos ? line : line.substr(stamp_end + 2));
  }
  return messages;
}

// Polygon tickers and the stock bars that read them: one producer, one dependent.
inline constexpr std::string_view kTickers =
    R"({"type":"tickerslist","provider_id":"polygon","should_keep_updated":true,
        "metadata":{"specific_tickers":["AAPL","MSFT"],"maxItems":0}})";
// Two weeks of daily bars: a shorter window can hold no finished trading day (over a weekend,
// or between midnight and the open), and then nothing is written.
inline constexpr std::string_view kBars =
    R"({"type":"stockbars","provider_id":"polygon","should_keep_updated":true,
        "metadata":{"interval":"1Day","duration":1209600000}})";
// A list that nothing reads.
inline constexpr std::string_view kIndices =
    R"({"type":"indiceslist","provider_id":"polygon","should_keep_updated":true,
        "metadata":{"specific_tickers":null,"maxItems":0}})";

}  // namespace qv::controller::testing
