/*
 * Checks the text GenerateDocumentation builds from a JSONConfig and the runtime fetchers. The
 * part from "# CURRENT CONFIGURATION" on is compared with a golden file under QV_SOURCE_DIR, the
 * settings block and empty fetcher list are checked for several log levels, and the output must
 * start with the trimmed introduction. Helpers key fetchers by source ID and fix the version and
 * HTTP port.
 */
#include "controller/documentation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "controller/controller_test_util.h"

namespace qv::controller {
namespace {

std::string goldenPath(const std::string& name) {
  const char* source_dir = std::getenv("QV_SOURCE_DIR");
  // A missing variable fails the test, but the path still falls back to the current directory so
  // the read can go on.
  EXPECT_NE(source_dir, nullptr) << "QV_SOURCE_DIR is not set";
  return std::string(source_dir ? source_dir : ".") + "/tests/controller/golden/" + name;
}

// The golden text, rewritten from `actual` first when QV_UPDATE_GOLDEN is set (review the diff).
std::string readGolden(const std::string& name, const std::string& actual) {
  // The file is written before it is read, so the comparison passes, and any change shows only as
  // a change in the golden file itself.
  if (std::getenv("QV_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(goldenPath(name), std::ios::binary) << actual;
  }
  std::ifstream in(goldenPath(name), std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text after the introduction: everything from the configuration heading on.
std::string generatedPart(const std::string& documentation) {
  // The leading newline means the heading must start a line. substr keeps that newline, so the
  // generated part begins with it.
  const size_t start = documentation.find("\n# CURRENT CONFIGURATION\n");
  EXPECT_NE(start, std::string::npos);
  return start == std::string::npos ? documentation : documentation.substr(start);
}

RuntimeFetchers runtimeFetchers(std::vector<config::JSONFetcher> configs) {
  RuntimeFetchers fetchers;
  for (config::JSONFetcher& cfg : configs) {
    std::string source_id = config::GetSourceID(cfg);
    // A later configuration with the same source ID overwrites the earlier one. States stay at
    // their defaults.
    fetchers[source_id].Cfg = std::move(cfg);
  }
  return fetchers;
}

config::JSONConfig settings(std::string log_level) {
  config::JSONConfig config;
  config.Version = "1";
  // This port appears verbatim in the expected text of SettingsAndEmptyFetcherList.
  config.HTTPPort = 3055;
  config.LogLevel = std::move(log_level);
  return config;
}

// Every kind of fetcher block: a time series with one index of columns and one empty index, a
// list without indexes whose ticker needs escaping, a pair without data kind, and a configuration
// whose metadata belongs to another kind, which cannot be written as JSON.
TEST(DocumentationTest, GeneratedPartMatchesGolden) {
  config::JSONFetcher bars = testing::Fetcher(
      R"({"type":"stockbars","provider_id":"polygon","indexes":[["ticker","timestamp_ms"],[]],
          "should_keep_updated":true,"metadata":{"interval":"1Day","duration":86400000}})");
  config::JSONFetcher tickers = testing::Fetcher(
      R"({"type":"tickerslist","provider_id":"polygon","indexes":[],"should_keep_updated":false,
          "metadata":{"specific_tickers":["AAPL","A<B&C"],"maxItems":10}})");
  config::JSONFetcher unknown;
  unknown.Type = "futureslist";
  unknown.ProviderID = "alphavantage";
  config::JSONFetcher mismatched = testing::Fetcher(
      R"({"type":"cryptopairs","provider_id":"polygon","should_keep_updated":true,
          "metadata":{"specific_tickers":null,"maxItems":1}})");
  // A cryptopairs fetcher now carries stock-bars metadata, the mismatch case named above.
  mismatched.Metadata = bars.Metadata;

  const std::string text = GenerateDocumentation(
      settings("DEBUG"), runtimeFetchers({tickers, unknown, bars, mismatched}));
  const std::string generated = generatedPart(text);
  EXPECT_EQ(generated, readGolden("documentation_fetchers.md", generated));
}

TEST(DocumentationTest, SettingsAndEmptyFetcherList) {
  struct Case {
    std::string log_level;
    std::string shown;
  };
  // An empty level is shown as "info", and any other level is shown exactly as given, case
  // included.
  for (const Case& c : {Case{"", "info"}, Case{"DEBUG", "DEBUG"}, Case{"warn", "warn"}}) {
    const std::string text = GenerateDocumentation(settings(c.log_level), {});
    EXPECT_EQ(generatedPart(text),
              "\n# CURRENT CONFIGURATION\n\n## System Configuration\n- HTTP Port: 3055\n"
              "- Log Level: " +
                  c.shown + "\n\n## Fetchers\n\n_No fetchers configured._\n")
        << c.log_level;
  }
}

TEST(DocumentationTest, StartsWithTheTrimmedIntroductionOnItsOwnLines) {
  const std::string text = GenerateDocumentation(settings("info"), {});
  const std::string_view intro = DocumentationIntroduction();
  // Only spaces and newlines are trimmed from either end.
  const size_t first = intro.find_first_not_of(" \n");
  const size_t last = intro.find_last_not_of(" \n");
  const std::string_view trimmed = intro.substr(first, last - first + 1);
  // The trimmed introduction must be followed by exactly one newline, and the heading then brings
  // its own newline, which leaves one blank line between them.
  EXPECT_EQ(text.substr(0, trimmed.size() + 1), std::string(trimmed) + "\n");
  // 25 is the length of "\n# CURRENT CONFIGURATION\n": one newline, 23 heading characters and a
  // final newline.
  EXPECT_EQ(text.substr(trimmed.size() + 1, 25), "\n# CURRENT CONFIGURATION\n");
}

}  // namespace
}  // namespace qv::controller
