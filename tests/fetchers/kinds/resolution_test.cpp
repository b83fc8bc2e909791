/*
 * Tests TranslateResolution, which maps a resolution name and a provider to a three-part result or
 * to an error. It is checked by provider name, and also through a provider object, where a null
 * pointer counts as unsupported. Each failure has the unclassified kind, an empty added message, a
 * fixed cause text and a default result. An invalid name is reported before an unknown provider.
 */
#include "fetchers/kinds/resolution.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "config/config.h"

namespace qv::fetchers {
namespace {

// The two fixed causes: an unrecognised resolution name, and a provider with no translation table.
constexpr const char* kInvalidName = "Not a valid time resolution variant";
constexpr const char* kUnsupportedProvider = "Not supported provider for resolution translation";

// The failure's whole shape: kind 0, no added message, the cause as its text.
void expectFailure(const ResolutionTranslation& got, const std::string& cause,
                   const std::string& label) {
  // A failed ASSERT here returns only from this helper; the calling loop goes on to its next case.
  ASSERT_TRUE(got.Err.has_value()) << label;
  EXPECT_EQ(got.Err->Kind, errors::CustomErrorKind::KindUnclassified) << label;
  EXPECT_TRUE(got.Err->AddedMessage.empty()) << label;
  EXPECT_EQ(got.Err->Text(), cause) << label;
  EXPECT_EQ(got.Result, IntervalResolutionResult{}) << label;
}

TEST(TranslateResolutionTest, EveryResolutionForEveryProvider) {
  using R = IntervalResolutionResult;
  // Per provider, resolution → expected result, or no entry where the translation fails.
  const std::map<std::string, std::map<std::string, R>> want = {
      {"polygon",
       {{"1Sec", R{"second", 1, ""}},
        {"1Min", R{"minute", 1, ""}},
        {"5Min", R{"minute", 5, ""}},
        {"30Min", R{"minute", 30, ""}},
        {"1Hour", R{"hour", 1, ""}},
        {"1Day", R{"day", 1, ""}},
        {"7Day", R{"day", 7, ""}},
        {"1Month", R{"month", 1, ""}}}},
      {"alphavantage",
       {{"1Min", R{"1min", 1, "TIME_SERIES_INTRADAY"}},
        {"5Min", R{"5min", 1, "TIME_SERIES_INTRADAY"}},
        {"30Min", R{"30min", 1, "TIME_SERIES_INTRADAY"}},
        {"1Hour", R{"60min", 1, "TIME_SERIES_INTRADAY"}},
        {"1Day", R{"", 1, "TIME_SERIES_DAILY"}},
        {"7Day", R{"", 1, "TIME_SERIES_WEEKLY"}},
        {"1Month", R{"", 1, "TIME_SERIES_MONTHLY"}}}},
      {"finnhub",
       {{"1Min", R{"1", 1, ""}},
        {"5Min", R{"5", 1, ""}},
        {"30Min", R{"30", 1, ""}},
        {"1Hour", R{"60", 1, ""}},
        {"1Day", R{"D", 1, ""}},
        {"7Day", R{"W", 1, ""}},
        {"1Month", R{"M", 1, ""}}}},
  };
  // Every name the configuration accepts, so that a name added there cannot go untranslated.
  for (const auto& [provider, results] : want) {
    // The loop walks every name the configuration allows. A name with no entry in a provider's
    // map, such as 1Sec for alphavantage, must fail with a message naming both the resolution and
    // the provider.
    for (std::string_view resolution : config::AllowedResolutions) {
      const std::string label = provider + " " + std::string(resolution);
      const ResolutionTranslation got = TranslateResolution(provider, resolution);
      auto it = results.find(std::string(resolution));
      if (it == results.end()) {
        expectFailure(got,
                      "Time resolution: " + std::string(resolution) +
                          ", is not supported for provider: " + provider,
                      label);
        continue;
      }
      EXPECT_FALSE(got.Err.has_value()) << label;
      EXPECT_EQ(got.Result, it->second) << label;
    }
  }
}

// marketstack with "2Min" gives the invalid-name cause, but with "1Day" gives the provider cause,
// which shows names are checked first. The providers "Polygon" and "" show that provider matching
// is exact and case-sensitive.
TEST(TranslateResolutionTest, RejectsUnknownNamesBeforeUnknownProviders) {
  struct Case {
    std::string provider;
    std::string resolution;
    std::string cause;
  };
  const Case table[] = {
      {"polygon", "2Min", kInvalidName},
      {"alphavantage", "1min", kInvalidName},  // names compare with their case
      {"finnhub", "", kInvalidName},
      {"marketstack", "2Min", kInvalidName},
      {"marketstack", "1Day", kUnsupportedProvider},
      {"quorvane", "1Sec", kUnsupportedProvider},
      {"", "1Min", kUnsupportedProvider},
      {"Polygon", "1Min", kUnsupportedProvider},
  };
  for (const Case& c : table) {
    expectFailure(TranslateResolution(c.provider, c.resolution), c.cause,
                  c.provider + " " + c.resolution);
  }
}

// The pointer overload reads the provider's id and gives the same results as the string form. A
// null pointer yields the unsupported-provider failure.
TEST(TranslateResolutionTest, ReadsTheProviderID) {
  const std::shared_ptr<providers::APIProvider> polygon =
      providers::InitPolygonProvider("k", "free");
  const std::shared_ptr<providers::APIProvider> alphavantage =
      providers::InitAlphaVantageProvider("k", "free");

  ResolutionTranslation got = TranslateResolution(polygon.get(), "7Day");
  EXPECT_FALSE(got.Err.has_value());
  EXPECT_EQ(got.Result, (IntervalResolutionResult{"day", 7, ""}));

  got = TranslateResolution(alphavantage.get(), "1Hour");
  EXPECT_FALSE(got.Err.has_value());
  EXPECT_EQ(got.Result, (IntervalResolutionResult{"60min", 1, "TIME_SERIES_INTRADAY"}));

  expectFailure(TranslateResolution(alphavantage.get(), "1Sec"),
                "Time resolution: 1Sec, is not supported for provider: alphavantage", "1Sec");
  expectFailure(TranslateResolution(nullptr, "1Day"), kUnsupportedProvider, "no provider");
}

}  // namespace
}  // namespace qv::fetchers
