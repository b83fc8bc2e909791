/*
 * Checks, without any network, the query encoder, the ticker-list normalizer and UpdateReason's
 * text forms.
 */
#include "fetchers/engine/pagination.h"

#include <gtest/gtest.h>

#include "fetchers/engine/query_values.h"
#include "fetchers/engine/ticker_list.h"
#include "fetchers/engine/update_reason.h"

namespace qv::fetchers {
namespace {

TEST(QueryEncodingTest, KeysSortedValuesEscapedBlanksAsPlus) {
  // Keys come out sorted, not in the order they are given.
  EXPECT_EQ(EncodeForm({{"type", {"CS"}}, {"limit", {"1000"}}, {"active", {"true"}}}), "active=true&limit=1000&type=CS");
  // Blanks become +, reserved characters and the UTF-8 bytes of é are percent-escaped, and ~ - _ .
  // are kept as they are.
  EXPECT_EQ(EncodeForm({{"q", {"a b&c=d/é~-_."}}}), "q=a+b%26c%3Dd%2F%C3%A9~-_.");
  // A key with several values is repeated once per value, in the given order. An empty value still
  // yields Z=.
  EXPECT_EQ(EncodeForm({{"ticker", {"X:BTCUSD", "I:SPX"}}, {"Z", {""}}}), "Z=&ticker=X%3ABTCUSD&ticker=I%3ASPX");
  EXPECT_EQ(EncodeForm({}), "");
  // With no parameters, FirstPageURL adds no question mark.
  EXPECT_EQ(FirstPageURL("https://api.example/v3/reference/tickers", {}), "https://api.example/v3/reference/tickers");
  EXPECT_EQ(FirstPageURL("https://api.example/v3/x", {{"limit", {"10"}}}), "https://api.example/v3/x?limit=10");
}

// Test normalizer: adds I: when it is missing and accepts every ticker.
std::pair<std::string, bool> indexPrefix(const std::string& ticker) {
  if (ticker.rfind("I:", 0) == 0) return {ticker, true};
  return {"I:" + ticker, true};
}

TEST(TickerListTest, NormalizeAndDedupSplitsTrimsUppercasesAndKeepsFirstAppearance) {
  // Each entry is split on commas and trimmed. The repeated AAPL and the empty entry are dropped.
  EXPECT_EQ(normalizeAndDedup({" aapl, msft ", "AAPL", ""}), (std::vector<std::string>{"AAPL", "MSFT"}));
  // Duplicates are removed after normalizing, so spx and I:SPX both become I:SPX and keep one
  // entry. i:ndx is uppercased before the prefixer sees it, so it stays I:NDX.
  EXPECT_EQ(normalizeAndDedup({"spx", "I:SPX", "i:ndx"}, indexPrefix), (std::vector<std::string>{"I:SPX", "I:NDX"}));
  EXPECT_EQ(normalizeAndDedup({",,", " \t"}), std::vector<std::string>{});
  // A false second value rejects the ticker, and an empty name is dropped even when accepted.
  auto refuseAll = [](const std::string&) { return std::pair<std::string, bool>{"X", false}; };
  EXPECT_EQ(normalizeAndDedup({"aapl"}, refuseAll), std::vector<std::string>{});
  auto emptyAnswer = [](const std::string&) { return std::pair<std::string, bool>{"", true}; };
  EXPECT_EQ(normalizeAndDedup({"aapl"}, emptyAnswer), std::vector<std::string>{});
}

TEST(UpdateReasonTest, TextForms) {
  EXPECT_EQ(String(UpdateReason::NoUpdateNeeded), "NoUpdateNeeded");
  EXPECT_EQ(String(UpdateReason::ConfigChanged), "ConfigChanged");
  EXPECT_EQ(String(UpdateReason::DataStale), "DataStale");
  EXPECT_EQ(String(UpdateReason::DependencyUpdated), "DependencyUpdated");
  EXPECT_EQ(String(UpdateReason::ResumeInterrupted), "ResumeInterrupted");
  // Values outside the enumeration print as UpdateReason followed by the number.
  EXPECT_EQ(String(static_cast<UpdateReason>(9)), "UpdateReason(9)");
}

}  // namespace
}  // namespace qv::fetchers
