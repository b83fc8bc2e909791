/*
 * Tests the Alpha Vantage bar code in two layers. ProcessAlphaVantageBars turns a CSV body into
 * AVStockBar rows for the options' symbol, reads New York wall-clock times as UTC instants and
 * keeps rows within the inclusive window. FetchAlphaVantageStockBars sends the request for a
 * resolution to the loopback fake and stores each page through Store<AVStockBar>(). Parsing cases
 * pin how unreadable fields, times and records are handled; fetch cases pin the query sent, an
 * unsupported resolution, the retry after a rate-limit notice and the stop at the daily limit.
 */
#include "fetchers/kinds/alphavantage_stock_bars.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "alphavantage_fixture.h"
#include "fetchers/kinds/new_york_time.h"

namespace qv::fetchers {
namespace {

using errors::CustomErrorKind;

// The six-field header the case bodies append their records to.
constexpr const char* kBarsHeader = "timestamp,open,high,low,close,volume\n";
constexpr std::int64_t kDayMs = 24 * 3600 * 1000;
constexpr std::int64_t kHourMs = 3600 * 1000;

// A from and to of 0 leave rows unfiltered, as the cases without a window show.
config::TimeBoundOptions optionsFor(std::string symbol, std::string resolution,
                                    std::int64_t from = 0, std::int64_t to = 0) {
  return config::TimeBoundOptions{std::move(symbol), std::move(resolution), from, to};
}

// An expected bar; the symbol defaults to "X" to match optionsFor("X", ...) in the cases.
AVStockBar bar(std::int64_t when, double open, double high, double low, double close,
               std::int64_t volume, std::string symbol = "X") {
  AVStockBar b;
  b.Symbol = std::move(symbol);
  b.Timestamp = when;
  b.Open = open;
  b.High = high;
  b.Low = low;
  b.Close = close;
  b.Volume = volume;
  return b;
}

TEST(AlphaVantageBarsProcessorTest, DailyRowsAreNewYorkMidnight) {
  auto page = ProcessAlphaVantageBars(
      testing::ReadTestdata("time_series_daily_GME_10rows_trimmed.csv"), optionsFor("GME", "1Day"));
  ASSERT_FALSE(page.Err.has_value()) << page.Err->Text();
  ASSERT_EQ(page.Rows.size(), 10u);
  // 2021-02-18 00:00 EST is 05:00 UTC.
  EXPECT_EQ(page.Rows.front(), bar(1613624400000, 48.49, 48.87, 40.65, 40.69, 23990555, "GME"));
  // Rows keep the body's order: the back row is earlier than the front one.
  EXPECT_EQ(page.Rows.back().Timestamp, 1612414800000);
  // The whole series comes in one body, so there is no next page.
  EXPECT_TRUE(page.Page.GetNextURL().empty());
}

TEST(AlphaVantageBarsProcessorTest, IntradayRowsAreNewYorkWallClock) {
  auto page = ProcessAlphaVantageBars(
      testing::ReadTestdata("alphavantage/time_series_intraday_15min_TSLA_head.csv"),
      optionsFor("TSLA", "30Min"));
  ASSERT_FALSE(page.Err.has_value()) << page.Err->Text();
  ASSERT_EQ(page.Rows.size(), 5u);
  // 2021-02-18 20:00 EST is 2021-02-19 01:00 UTC.
  EXPECT_EQ(page.Rows.front(), bar(1613696400000, 783.38, 783.38, 782.75, 783.1, 17104, "TSLA"));
}

struct BarsCase {
  const char* name;
  std::string body;
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::vector<AVStockBar> bars;
};
// Lets gtest name a failing case by its name rather than dumping its body.
void PrintTo(const BarsCase& c, std::ostream* os) {
  *os << c.name;
}

class AlphaVantageBarsCaseTest : public ::testing::TestWithParam<BarsCase> {};

TEST_P(AlphaVantageBarsCaseTest, ReadsTheRowsItShould) {
  const BarsCase& c = GetParam();
  auto page = ProcessAlphaVantageBars(c.body, optionsFor("X", "30Min", c.from, c.to));
  ASSERT_FALSE(page.Err.has_value()) << page.Err->Text();
  EXPECT_EQ(page.Rows, c.bars);
}

// Unreadable numbers become 0; a volume of 12.5 too, since it is not a whole number. Times must
// match "YYYY-MM-DD HH:MM:SS" exactly, and records of five fields under a five-field header are
// skipped without an error.
INSTANTIATE_TEST_SUITE_P(
    Bodies, AlphaVantageBarsCaseTest,
    ::testing::Values(
        BarsCase{"Empty", "", 0, 0, {}}, BarsCase{"HeaderOnly", kBarsHeader, 0, 0, {}},
        BarsCase{"UnreadableNumbersAreZero",
                 std::string(kBarsHeader) + "2024-03-11 10:00:00,n/a,2,1,1.5,12.5\n",
                 0,
                 0,
                 {bar(1710165600000, 0, 2, 1, 1.5, 0)}},
        // from_chars reads them, but they are no prices (NaN would be stored as NULL).
        BarsCase{"NanAndInfinityAreZero",
                 std::string(kBarsHeader) + "2024-03-11 10:00:00,nan,inf,-INFINITY,NAN(1),5\n",
                 0,
                 0,
                 {bar(1710165600000, 0, 0, 0, 0, 5)}},
        BarsCase{"TimesThatDoNotParseAreSkipped",
                 std::string(kBarsHeader) +
                     "2024/03/11 10:00,1,1,1,1,1\n2024-03-11 10:00:00.5,1,1,1,1,1\n"
                     "2024-03-11 10:00:00,1,2,1,1,7\n",
                 0,
                 0,
                 {bar(1710165600000, 1, 2, 1, 1, 7)}},
        BarsCase{"RecordsOfFiveFieldsAreSkipped",
                 "timestamp,open,high,low,close\n"
                 "2024-03-11 10:00:00,1,2,1,1\n",
                 0,
                 0,
                 {}},
        // 16:00 on the Friday before the spring change is 21:00 UTC, on the Monday after 20:00.
        BarsCase{"DaylightSavingChange",
                 std::string(kBarsHeader) + "2024-03-11 16:00:00,1,1,1,1,1\n"
                                            "2024-03-08 16:00:00,2,2,2,2,2\n",
                 0,
                 0,
                 {bar(1710187200000, 1, 1, 1, 1, 1), bar(1709931600000, 2, 2, 2, 2, 2)}},
        // Bounds are inclusive and compare instants; the rows come in no particular order.
        BarsCase{"WindowFiltersWhateverTheOrder",
                 std::string(kBarsHeader) + "2024-03-11 11:00:00,1,1,1,1,1\n"
                                            "2024-03-11 10:00:00,2,2,2,2,2\n"
                                            "2024-03-11 09:30:00,3,3,3,3,3\n"
                                            "2024-03-11 10:30:00,4,4,4,4,4\n",
                 1710165600000,
                 1710167400000,
                 {bar(1710165600000, 2, 2, 2, 2, 2), bar(1710167400000, 4, 4, 4, 4, 4)}}),
    [](const ::testing::TestParamInfo<BarsCase>& info) { return std::string(info.param.name); });

// A record shorter than its header, an unclosed quote and a body of "{}" all fail as
// KindDecodeCSV, with no added message and no rows.
TEST(AlphaVantageBarsProcessorTest, UnreadablePagesFailWithKindDecodeCsv) {
  for (const std::string& body :
       {std::string(kBarsHeader) + "2024-03-11 10:00:00,1,1,1,1\n",  // fewer fields than the header
        std::string(kBarsHeader) + "2024-03-11 10:00:00,\"1,1,1,1,1\n", std::string("{}")}) {
    auto page = ProcessAlphaVantageBars(body, optionsFor("X", "1Day"));
    ASSERT_TRUE(page.Err.has_value()) << body;
    EXPECT_EQ(page.Err->Kind, CustomErrorKind::KindDecodeCSV) << body;
    EXPECT_EQ(page.Err->AddedMessage, "");
    EXPECT_TRUE(page.Rows.empty());
  }
}

class AlphaVantageBarsFetchTest : public testing::AlphaVantageStoreTest {
 protected:
  // Fetches stock bars for the given provider and stores each page in the live table as it
  // arrives.
  FetchOutcome fetch(providers::APIProvider* provider, const config::TimeBoundOptions& options) {
    return FetchAlphaVantageStockBars(ctx(), provider, options, Store<AVStockBar>(),
                                      config::FetcherMetadata(config::JSONStockBarsFetcherAV{}),
                                      providers::FetcherCategory::AVStocks);
  }
  static std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// 1Day maps to TIME_SERIES_DAILY, 7Day to TIME_SERIES_WEEKLY, and 1Hour to TIME_SERIES_INTRADAY
// with interval=60min and outputsize=full.
TEST_F(AlphaVantageBarsFetchTest, SendsTheParametersOfTheResolution) {
  struct Case {
    const char* resolution;
    std::string target;
  };
  for (const Case& c : {
           Case{"1Day",
                "/query?apikey=test-av-key&datatype=csv&function=TIME_SERIES_DAILY&symbol=IBM"},
           Case{"7Day",
                "/query?apikey=test-av-key&datatype=csv&function=TIME_SERIES_WEEKLY&symbol=IBM"},
           Case{
               "1Hour",
               "/query?apikey=test-av-key&datatype=csv&function=TIME_SERIES_INTRADAY&interval=60min"
               "&outputsize=full&symbol=IBM"},
       }) {
    // Cleared per case so each case is checked against exactly one request.
    fake_.ClearRequests();
    FetchOutcome outcome =
        fetch(alphaVantage().get(), optionsFor("IBM", c.resolution, nowMs() - 20 * kDayMs));
    ASSERT_FALSE(outcome.Err.has_value()) << c.resolution << ": " << outcome.Err->Text();
    ASSERT_EQ(fake_.Requests().size(), 1u) << c.resolution;
    EXPECT_EQ(fake_.Requests()[0].target, c.target);
  }
}

// 1Sec is refused before anything is sent, with no rows counted.
TEST_F(AlphaVantageBarsFetchTest, OneSecondBarsFailBeforeAnyRequest) {
  FetchOutcome outcome = fetch(alphaVantage().get(), optionsFor("IBM", "1Sec"));
  ASSERT_TRUE(outcome.Err.has_value());
  EXPECT_EQ(outcome.Err->Kind, CustomErrorKind::KindUnclassified);
  EXPECT_EQ(outcome.Err->Err->Message(),
            "Time resolution: 1Sec, is not supported for provider: alphavantage");
  EXPECT_EQ(outcome.Count, 0);
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(AlphaVantageBarsFetchTest, DailyBarsAreStoredAtNewYorkMidnightWithinTheWindow) {
  const std::int64_t from = nowMs() - 30 * kDayMs;
  FetchOutcome outcome = fetch(alphaVantage().get(), optionsFor("AAPL", "1Day", from, nowMs()));
  ASSERT_FALSE(outcome.Err.has_value()) << outcome.Err->Text();
  auto rows = Stored<AVStockBar>("timestamp_ms");
  ASSERT_GE(rows.size(), 15u);
  // The count the fetch reports must equal the rows actually stored.
  EXPECT_EQ(static_cast<std::int64_t>(rows.size()), outcome.Count);
  for (auto& row : rows) {
    const std::int64_t when = std::get<std::int64_t>(row["timestamp_ms"]);
    // when % kDayMs is the time since UTC midnight; e.g. 1613624400000 gives hour 5. New York
    // midnight is 05:00 UTC in standard time and 04:00 in daylight time.
    const std::int64_t utc_hour = (when % kDayMs) / kHourMs;
    EXPECT_TRUE(when % kHourMs == 0 && (utc_hour == 4 || utc_hour == 5)) << when;
    EXPECT_GE(when, from);
    EXPECT_EQ(std::get<std::string>(row["symbol"]), "AAPL");
  }
}

TEST_F(AlphaVantageBarsFetchTest, RateLimitNoticeIsRetriedAndTheAnswerStored) {
  // One notice answer with status 200 comes before the normal answer, so the fetch retries and
  // sends two requests.
  fake_.AddFault({"/query", fake::FaultKind::kAVNote, 200, 1});
  FetchOutcome outcome =
      fetch(alphaVantage().get(), optionsFor("MSFT", "1Day", nowMs() - 10 * kDayMs, nowMs()));
  ASSERT_FALSE(outcome.Err.has_value()) << outcome.Err->Text();
  EXPECT_GT(outcome.Count, 0);
  EXPECT_EQ(static_cast<std::int64_t>(Stored<AVStockBar>("timestamp_ms").size()), outcome.Count);
  EXPECT_EQ(fake_.Requests().size(), 2u);
}

TEST_F(AlphaVantageBarsFetchTest, DailyLimitEndsTheFetchWithOneRequest) {
  // The answer carries the API key; the error must name the daily limit without echoing the key.
  fake_.AddFault({"/query", fake::FaultKind::kAVDailyLimitWithKey, 200, 0});
  FetchOutcome outcome = fetch(alphaVantage().get(), optionsFor("MSFT", "1Day"));
  ASSERT_TRUE(outcome.Err.has_value());
  EXPECT_EQ(outcome.Err->Kind, CustomErrorKind::KindHTTPStatus);
  EXPECT_NE(outcome.Err->Text().find("daily request limit"), std::string::npos);
  EXPECT_EQ(outcome.Err->Text().find("test-av-key"), std::string::npos);
  EXPECT_EQ(outcome.Count, 0);
  // A single request: the daily limit is not retried.
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

}  // namespace
}  // namespace qv::fetchers
