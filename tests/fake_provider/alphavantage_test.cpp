// Alpha Vantage: the listing and the time series as CSV, and its key check.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "fake_provider/market_calendar.h"
#include "fake_provider/synthetic_universe.h"
#include "fake_test_support.h"

namespace qv::fake::testing {
namespace {

// Splits body at each ending. A body whose last line lacks the ending fails the test, and that
// unterminated tail is left out of the result.
std::vector<std::string> lines(const std::string& body, const std::string& ending) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find(ending, start);
    EXPECT_NE(end, std::string::npos) << "unterminated last line";
    if (end == std::string::npos) break;
    out.push_back(body.substr(start, end - start));
    start = end + ending.size();
  }
  return out;
}

// getline drops a trailing empty field, so one empty field is added back for a line ending in a
// comma. For example, "a,b," gives three fields, not two.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, ',')) out.push_back(field);
  if (!line.empty() && line.back() == ',') out.emplace_back();
  return out;
}

class AlphaVantageTest : public FakeProviderTest {
 protected:
  Fetched Query(const std::string& query) {
    // Adds the key the fake accepts and calls client_.Get directly instead of GetPolygon.
    return client_.Get(Url("/query?apikey=test-av-key&" + query));
  }
};

TEST_F(AlphaVantageTest, ListingStatusIsCsvWithTheProvidersQuirks) {
  Fetched active = Query("function=LISTING_STATUS&state=active");
  ASSERT_EQ(active.status, 200);
  EXPECT_NE(active.content_type, "application/json");
  std::vector<std::string> rows = lines(active.body, "\r\n");
  ASSERT_GT(rows.size(), 50u);
  EXPECT_EQ(rows[0], "symbol,name,exchange,assetType,ipoDate,delistingDate,status");
  // Each flag records one quirk the listing must show at least once: a dashed share-class symbol,
  // a name ending in a space, and an empty name.
  bool dashed = false, padded = false, unnamed = false;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    std::vector<std::string> f = fields(rows[i]);
    ASSERT_EQ(f.size(), 7u) << rows[i];
    // Active rows carry the literal text null as their delisting date.
    EXPECT_EQ(f[5], "null");
    EXPECT_EQ(f[6], "Active");
    EXPECT_TRUE(f[3] == "Stock" || f[3] == "ETF") << rows[i];
    EXPECT_TRUE(ParseDate(f[4]).has_value()) << rows[i];
    dashed |= f[0] == "BRK-B";
    padded |= !f[1].empty() && f[1].back() == ' ';
    unnamed |= f[1].empty();
  }
  EXPECT_TRUE(dashed && padded && unnamed);

  std::vector<std::string> delisted =
      lines(Query("function=LISTING_STATUS&state=delisted").body, "\r\n");
  ASSERT_GT(delisted.size(), 1u);
  for (std::size_t i = 1; i < delisted.size(); ++i) {
    std::vector<std::string> f = fields(delisted[i]);
    EXPECT_EQ(f[6], "Delisted");
    EXPECT_TRUE(ParseDate(f[5]).has_value()) << delisted[i];
  }
}

// Rows newest first; prices with four decimals; the label's form per series.
void expectSeries(const std::vector<std::string>& rows, const std::regex& stamp) {
  ASSERT_GT(rows.size(), 1u);
  EXPECT_EQ(rows[0], "timestamp,open,high,low,close,volume");
  static const std::regex price(R"(\d+\.\d{4})");
  std::string previous;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    std::vector<std::string> f = fields(rows[i]);
    ASSERT_EQ(f.size(), 6u) << rows[i];
    EXPECT_TRUE(std::regex_match(f[0], stamp)) << rows[i];
    for (int k = 1; k <= 4; ++k) EXPECT_TRUE(std::regex_match(f[k], price)) << rows[i];
    EXPECT_LE(std::stod(f[3]), std::min(std::stod(f[1]), std::stod(f[4]))) << rows[i];
    EXPECT_GE(std::stod(f[2]), std::max(std::stod(f[1]), std::stod(f[4]))) << rows[i];
    EXPECT_GT(std::stoll(f[5]), 0);
    if (i > 1) {
      // Timestamps share one fixed width, so plain string comparison orders them. Each row must be
      // strictly older than the row above it.
      EXPECT_LT(f[0], previous) << "newest first";
    }
    previous = f[0];
  }
}

TEST_F(AlphaVantageTest, IntradayRowsAreLabelledWithTheEndOfTheirInterval) {
  Fetched compact = Query("function=TIME_SERIES_INTRADAY&symbol=AAPL&interval=15min&datatype=csv");
  std::vector<std::string> rows = lines(compact.body, "\n");
  // 101 lines means the header plus 100 rows.
  EXPECT_EQ(rows.size(), 101u);
  expectSeries(rows, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:00)"));
  for (std::size_t i = 1; i < rows.size(); ++i) {
    // In "YYYY-MM-DD HH:MM:00", characters 11-12 are the hour and 14-15 the minute.
    int hour = std::stoi(rows[i].substr(11, 2)), minute = std::stoi(rows[i].substr(14, 2));
    int of_day = hour * 60 + minute;
    EXPECT_EQ(minute % 15, 0);
    EXPECT_GT(of_day, 4 * 60) << "the first bar of a day ends at 04:15";
    EXPECT_LE(of_day, 20 * 60);
  }

  std::vector<std::string> month = lines(Query("function=TIME_SERIES_INTRADAY&symbol=MSFT&interval="
                                               "60min&outputsize=full&month=2024-03&datatype=csv")
                                             .body,
                                         "\n");
  expectSeries(month, std::regex(R"(2024-03-\d\d \d\d:00:00)"));
  EXPECT_GT(month.size(), 300u);  // a whole month of hours
}

TEST_F(AlphaVantageTest, DailyWeeklyAndMonthlyRowsAreTradingDates) {
  std::regex date(R"(\d{4}-\d\d-\d\d)");
  std::vector<std::string> daily =
      lines(Query("function=TIME_SERIES_DAILY&symbol=AAPL&datatype=csv").body, "\n");
  EXPECT_EQ(daily.size(), 101u);
  expectSeries(daily, date);

  std::int64_t now = NowMsForTest();
  std::int64_t today = NewYorkLocalDay(now);
  for (const char* function : {"TIME_SERIES_WEEKLY", "TIME_SERIES_MONTHLY"}) {
    std::vector<std::string> rows =
        lines(Query(std::string("function=") + function + "&symbol=IBM&datatype=csv").body, "\n");
    expectSeries(rows, date);
    EXPECT_GT(rows.size(), 200u) << "history back to 2000";
    for (std::size_t i = 1; i < rows.size(); ++i) {
      auto day = ParseDate(rows[i].substr(0, 10));
      ASSERT_TRUE(day.has_value());
      EXPECT_TRUE(IsTradingDay(*day)) << rows[i];
      EXPECT_LE(*day, today);
    }
    // The running period is dated with the latest trading day whose 04:00 pre-market has begun.
    std::int64_t latest = today;
    while (!IsTradingDay(latest) || NewYorkMidnight(latest) + 4 * kHourMs > now) --latest;
    // latest steps back from today past non-trading days, and past today itself while today's
    // 04:00 New York time is still ahead. On a Saturday it lands on Friday, or on Thursday if that
    // Friday is a holiday.
    EXPECT_EQ(rows[1].substr(0, 10), FormatDate(latest)) << function;
  }
}

TEST_F(AlphaVantageTest, ProblemsAreHttp200JsonEvenForCsv) {
  // The cases are an unsupported interval, an unknown symbol and an unknown function. Each must
  // still answer 200 with a JSON body holding "Error Message", even when CSV was asked for.
  for (const std::string& query :
       {std::string("function=TIME_SERIES_INTRADAY&symbol=AAPL&interval=2min&datatype=csv"),
        std::string("function=TIME_SERIES_DAILY&symbol=ZZZZZZ&datatype=csv"),
        std::string("function=NO_SUCH_FUNCTION&symbol=AAPL")}) {
    Fetched fetched = Query(query);
    EXPECT_EQ(fetched.status, 200) << query;
    EXPECT_TRUE(Json::parse(fetched.body).contains("Error Message")) << fetched.body;
  }
  Fetched json = Query("function=TIME_SERIES_DAILY&symbol=AAPL");
  // Without datatype=csv the answer is JSON, with 100 daily entries in the compact size.
  Json body = Json::parse(json.body);
  EXPECT_EQ(body["Meta Data"]["2. Symbol"], "AAPL");
  EXPECT_EQ(body["Time Series (Daily)"].size(), 100u);
}

// Every CSV endpoint ends its lines as the service does (CRLF for the listing, LF for the time
// series), or all with the one ending the fake is told to use.
TEST(AlphaVantageCsv, LineEndingsFollowTheServiceOrTheOption) {
  const std::vector<std::string> queries = {
      "function=LISTING_STATUS",
      "function=LISTING_STATUS&state=delisted",
      "function=TIME_SERIES_INTRADAY&symbol=AAPL&interval=30min&datatype=csv",
      "function=TIME_SERIES_DAILY&symbol=AAPL&datatype=csv",
      "function=TIME_SERIES_WEEKLY&symbol=AAPL&datatype=csv",
      "function=TIME_SERIES_MONTHLY&symbol=AAPL&datatype=csv",
  };
  struct Case {
    std::string option;
    std::string listing_ending, series_ending;
  };
  // One client serves every fake instance, since each request carries the full base URL.
  HttpTestClient client;
  for (const Case& c :
       {Case{"", "\r\n", "\n"}, Case{"\r\n", "\r\n", "\r\n"}, Case{"\n", "\n", "\n"}}) {
    Options options;
    options.csv_line_ending = c.option;
    FakeProvider fake(options);
    ASSERT_TRUE(fake.Start().ok());
    for (const std::string& query : queries) {
      SCOPED_TRACE(query + (c.option == "\n"   ? " LF"
                            : c.option.empty() ? " as the service"
                                               : " CRLF"));
      std::string body = client.Get(fake.BaseURL() + "/query?apikey=test-av-key&" + query).body;
      std::string ending =
          query.starts_with("function=LISTING") ? c.listing_ending : c.series_ending;
      // ends_with is checked first because lines() only fails softly on an unterminated tail.
      ASSERT_TRUE(body.ends_with(ending));
      std::vector<std::string> rows = lines(body, ending);
      ASSERT_GT(rows.size(), 2u);
      for (const std::string& row : rows) {
        // A row must hold no stray CR or LF. Splitting a CRLF body at LF would leave a CR behind,
        // and the reverse would leave an LF.
        ASSERT_EQ(row.find_first_of("\r\n"), std::string::npos) << "a mixed ending: " << row;
      }
    }
  }
}

}  // namespace
}  // namespace qv::fake::testing
