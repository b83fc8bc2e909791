// Edits that keep the stored bars: a list that gains or loses a series, a history window made
// longer or shorter. The bars table is fitted to the edit, never rebuilt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "service_harness.h"
#include "stored_bars.h"

namespace qv::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPairs = "cryptopairspolygon";
constexpr std::int64_t kHourMs = 60 * 60'000;

struct SeriesSpan {
  std::int64_t bars = 0;
  std::int64_t first = 0;  // Unix ms of the earliest stored bar
};

class SettingsChangeTest : public ::testing::Test {
 protected:
  // Runs the service on `fetchers` until the bars' run has succeeded; its log.
  std::string runUntilBarsDone(const std::vector<std::string>& fetchers) {
    std::ofstream(dir_ / "quorvane-config.json") << ServiceConfig(fetchers);
    ServiceProcess service(dir_.path(), fake_.BaseURL());
    EXPECT_TRUE(service.WaitForLine(JobDone(kCryptoBars), std::chrono::seconds(120)))
        << service.Output();
    EXPECT_EQ(service.Interrupt(), 0) << service.Errors();
    return service.Output();
  }
  std::map<std::string, SeriesSpan> stored() const {
    std::map<std::string, SeriesSpan> spans;
    for (const auto& row :
         ReadOnlyDatabase(dir_ / "quorvane-database.db")
             .Rows("SELECT ticker, COUNT(*), MIN(timestamp_ms) FROM polygon_crypto_bars "
                   "GROUP BY ticker")) {
      spans[row[0]] = SeriesSpan{std::stoll(row[1]), std::stoll(row[2])};
    }
    return spans;
  }
  std::vector<std::string> servedPairs() const {
    auto body = nlohmann::json::parse(
        fake_.Get("/v3/reference/tickers?market=crypto&active=true&limit=1000"));
    std::vector<std::string> pairs;
    for (const auto& row : body.at("results")) pairs.push_back(row.at("ticker"));
    return pairs;
  }

  FakeProviderProcess fake_{8};
  testing::TempDir dir_;
};

TEST_F(SettingsChangeTest, AListEditKeepsEveryStoredSeriesAndTheTableFollowsTheList) {
  const std::vector<std::string> pairs = servedPairs();
  ASSERT_GE(pairs.size(), 2u);
  const std::string& kept = pairs[0];
  const std::string& added = pairs[1];
  const std::string bars = CryptoMinuteBars(2 * kHourMs);

  runUntilBarsDone({CryptoPairs({kept}), bars});
  const std::map<std::string, SeriesSpan> first = stored();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_GT(first.at(kept).bars, 60);

  // A series joins the list: it is fetched over the window, the other keeps its history.
  std::string log = runUntilBarsDone({CryptoPairs({kept, added}), bars});
  EXPECT_THAT(log, HasSubstr(JobStart(kCryptoBars, "DependencyUpdated")));
  EXPECT_THAT(log, Not(HasSubstr(JobStart(kCryptoBars, "ConfigChanged"))));
  const std::map<std::string, SeriesSpan> second = stored();
  ASSERT_TRUE(second.contains(added));
  EXPECT_GT(second.at(added).bars, 60);
  EXPECT_EQ(second.at(kept).first, first.at(kept).first) << "history deleted";
  EXPECT_GE(second.at(kept).bars, first.at(kept).bars);

  // A series leaves the list: its bars go, the other's stay.
  log = runUntilBarsDone({CryptoPairs({added}), bars});
  EXPECT_THAT(log, Not(HasSubstr(JobStart(kCryptoBars, "ConfigChanged"))));
  const std::map<std::string, SeriesSpan> third = stored();
  EXPECT_FALSE(third.contains(kept)) << "bars of a series the list no longer holds";
  ASSERT_TRUE(third.contains(added));
  EXPECT_EQ(third.at(added).first, second.at(added).first);
  EXPECT_EQ(DuplicateBars(ReadOnlyDatabase(dir_ / "quorvane-database.db")), 0);
}

TEST_F(SettingsChangeTest, ALongerWindowFetchesOnlyTheOlderBarsAndAShorterOneTrims) {
  runUntilBarsDone({CryptoPairs(), CryptoMinuteBars(kHourMs)});
  const std::map<std::string, SeriesSpan> first = stored();
  ASSERT_FALSE(first.empty());

  // Three hours: each series gains the two older hours, asked for up to its first stored bar.
  fake_.ClearRequests();
  const std::int64_t grown_at = NowMillis();
  std::string log = runUntilBarsDone({CryptoPairs(), CryptoMinuteBars(3 * kHourMs)});
  EXPECT_THAT(log, HasSubstr(JobStart(kCryptoBars, "SettingsChanged")));
  EXPECT_THAT(log, Not(HasSubstr(JobStart(kCryptoBars, "ConfigChanged"))));
  std::vector<std::string> targets;
  for (const FakeRequest& request : fake_.Requests()) targets.push_back(request.target);
  const std::map<std::string, SeriesSpan> grown = stored();
  for (const auto& [pair, span] : first) {
    SCOPED_TRACE(pair);
    ASSERT_TRUE(grown.contains(pair));
    EXPECT_LE(grown.at(pair).first, grown_at - 3 * kHourMs + 2 * 60'000);
    EXPECT_GT(grown.at(pair).bars, span.bars + 100);
    const std::string older_range_end = "/" + std::to_string(span.first) + "?";
    EXPECT_TRUE(std::any_of(targets.begin(), targets.end(), [&](const std::string& target) {
      return target.find(older_range_end) != std::string::npos;
    })) << "no request for the older bars alone";
  }

  // Thirty minutes: the bars that fell out of the window go.
  const std::int64_t shrunk_at = NowMillis();
  log = runUntilBarsDone({CryptoPairs(), CryptoMinuteBars(kHourMs / 2)});
  EXPECT_THAT(log, HasSubstr(JobStart(kCryptoBars, "SettingsChanged")));
  for (const auto& [pair, span] : stored()) {
    SCOPED_TRACE(pair);
    EXPECT_GE(span.first, shrunk_at - kHourMs / 2 - 60'000);
  }
  EXPECT_EQ(DuplicateBars(ReadOnlyDatabase(dir_ / "quorvane-database.db")), 0);
}

}  // namespace
}  // namespace qv::e2e
