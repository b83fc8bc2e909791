/*
 * Table test of ClassifyAlphaVantageAnswer: each body must sort into a kind and a message that
 * quotes the provider. CSV and empty bodies are data with no message. A JSON notice becomes
 * "Member: text", and several members are joined by "; ". A body that cannot be read as JSON is
 * quoted raw, and one too deep to read is quoted by its first 1024 characters. A short-window
 * limit outranks both a daily limit and an error member, while premium-only and bad-key notices
 * are refusals whichever member holds them.
 */
#include "fetchers/engine/alphavantage_answer.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::fetchers {
namespace {

using Kind = AlphaVantageAnswerKind;

struct Case {
  const char* name;
  std::string body;
  Kind kind;
  std::string message;
};
// gtest prints a parameter on failure; printing only the name keeps the 200000-byte deep body out
// of the output.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class ClassifyTest : public ::testing::TestWithParam<Case> {};

// Both Kind and Message are checked, so a notice that is sorted right but quoted wrong still
// fails.
TEST_P(ClassifyTest, SortsTheBodyAndQuotesTheNotice) {
  const Case& c = GetParam();
  AlphaVantageAnswer answer = ClassifyAlphaVantageAnswer(c.body);
  EXPECT_EQ(answer.Kind, c.kind);
  EXPECT_EQ(answer.Message, c.message);
}

const std::string kDaily =
    "Thank you for using Alpha Vantage! Our standard API rate limit is 25 requests per day. Please "
    "subscribe to any of the premium plans at https://www.alphavantage.co/premium/ to instantly "
    "remove all daily rate limits.";
const std::string kLegacyNote =
    "Thank you for using Alpha Vantage! Our standard API call frequency is 5 calls per minute and "
    "500 calls per day.";
const std::string kBurst =
    "Thank you for using Alpha Vantage! Please consider spreading out your free API requests more "
    "sparingly (1 request per second).";
const std::string kPremium =
    "Thank you for using Alpha Vantage! The outputsize=full parameter value is a premium feature "
    "for the TIME_SERIES_DAILY endpoint.";
const std::string kBadKey = "the parameter apikey is invalid or missing.";
// Nesting no notice has; deep enough to overflow the stack of anything that recurses per level.
const std::string kDeep = "{\"a\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}";

INSTANTIATE_TEST_SUITE_P(
    Bodies, ClassifyTest,
    ::testing::Values(Case{"Csv",
                           "timestamp,open,high,low,close,volume\n2021-02-18,1,2,0.5,1.5,10\n",
                           Kind::kData, ""},
                      Case{"Empty", "", Kind::kData, ""},
                      Case{"DailyLimit", "{\n    \"Information\": \"" + kDaily + "\"\n}",
                           Kind::kDailyLimit, "Information: " + kDaily},
                      Case{"LegacyNoteNamesAMinuteAndADay", "{\"Note\": \"" + kLegacyNote + "\"}",
                           Kind::kThrottled, "Note: " + kLegacyNote},
                      Case{"PerSecondBurst", " \r\n\t{\"Information\": \"" + kBurst + "\"}",
                           Kind::kThrottled, "Information: " + kBurst},
                      Case{"PremiumOnlyOption", "{\"Information\": \"" + kPremium + "\"}",
                           Kind::kRefused, "Information: " + kPremium},
                      Case{"ErrorMessage", "{\"Error Message\": \"" + kBadKey + "\"}",
                           Kind::kRefused, "Error Message: " + kBadKey},
                      Case{"BadKeyUnderInformation", "{\"Information\": \"" + kBadKey + "\"}",
                           Kind::kRefused, "Information: " + kBadKey},
                      Case{"EmptyObject", "{}", Kind::kRefused, "an empty JSON object"},
                      Case{"LimitBesideAnotherMember",
                           "{\"Error Message\": \"x\", \"Note\": \"5 calls PER MINUTE\"}",
                           Kind::kThrottled, "Error Message: x; Note: 5 calls PER MINUTE"},
                      Case{"NotReadableJson", "{\"Information\": \"Thank you", Kind::kRefused,
                           "{\"Information\": \"Thank you"},
                      Case{"TooDeepToRead", kDeep, Kind::kRefused, kDeep.substr(0, 1024)}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::fetchers
