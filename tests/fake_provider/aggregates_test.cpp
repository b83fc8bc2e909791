// Synthetic bars: deterministic, self-consistent, and only where the market trades.

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <regex>
#include <string>

#include "fake_provider/bar_series.h"
#include "fake_provider/market_calendar.h"
#include "fake_test_support.h"

namespace qv::fake::testing {
namespace {

// All times here are Unix milliseconds.
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

// Gives the minute of the New York local day. The offset is added first, and the double modulo
// keeps a negative local time inside 0..1439. For example, if the offset is -4 hours, 14:30 UTC
// becomes 10:30 local, which is minute 630.
std::int64_t newYorkMinuteOfDay(std::int64_t t) {
  std::int64_t local = t + NewYorkOffsetMs(t);
  return ((local % kDay) + kDay) % kDay / kMinute;
}

// Holds one aggregates request and the rules its bars must follow.
struct RangeCase {
  std::string path;        // "{option}" stands for one of the listed AAPL option contracts
  std::int64_t window_ms;  // bars start on multiples of this (0: calendar windows)
  bool has_volume;
};

class BarRangeTest : public FakeProviderTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(BarRangeTest, BarsAreConsistentOrderedAndInsideTheRange) {
  RangeCase c = GetParam();
  // The option ticker is read from the contracts listing at run time, so this case uses whatever
  // contract the fake lists first. The 8 is the length of "{option}".
  if (std::size_t at = c.path.find("{option}"); at != std::string::npos) {
    Json listed = GetJson("/v3/reference/options/contracts?underlying_ticker=AAPL&limit=1");
    c.path.replace(at, 8, listed["results"][0]["ticker"].get<std::string>());
  }
  Json page = GetJson(c.path);
  ASSERT_TRUE(page.contains("results")) << page.dump();
  const Json& bars = page["results"];
  // count must equal the number of bars actually returned.
  EXPECT_EQ(page["count"], bars.size());
  EXPECT_EQ(page["status"], "OK");
  std::int64_t previous = -1;
  for (const Json& bar : bars) {
    double o = bar["o"], h = bar["h"], l = bar["l"], cl = bar["c"];
    std::int64_t t = bar["t"];
    EXPECT_GT(l, 0.0);
    // Each bar must be self-consistent: low is positive and at or below both open and close, and
    // high is at or above both.
    EXPECT_LE(l, std::min(o, cl)) << bar.dump();
    EXPECT_GE(h, std::max(o, cl)) << bar.dump();
    // Bar starts must strictly increase, so the default order is ascending and no bar appears
    // twice.
    EXPECT_GT(t, previous);
    previous = t;
    // A window of 0 marks calendar windows, from a day upwards. Their starts fall on local
    // midnights, not on multiples of a fixed length, so they skip this check.
    if (c.window_ms > 0) {
      EXPECT_EQ(t % c.window_ms, 0) << bar.dump();
    }
    // Bars without volume must lack v; only v's absence is checked. Bars with volume must have a
    // positive v, a vw between low and high, and at least one n.
    EXPECT_EQ(bar.contains("v"), c.has_volume);
    if (c.has_volume) {
      EXPECT_GT(bar["v"].get<double>(), 0.0);
      EXPECT_GE(bar["vw"].get<double>(), l);
      EXPECT_LE(bar["vw"].get<double>(), h);
      EXPECT_GE(bar["n"].get<std::int64_t>(), 1);
    }
  }
  // Repeated runs agree: a second server gives the same bars.
  FakeProvider other;
  // A second server with default options must return identical bars, so the series can depend only
  // on the request and not on state built up in fake_.
  ASSERT_TRUE(other.Start().ok());
  Json again = Json::parse(GetPolygon(client_, other.BaseURL() + c.path).body);
  EXPECT_EQ(again["results"], bars);
}

// The cases run from one second to one month, over stocks, crypto, forex, the I: ticker (whose
// bars carry no volume) and an option. The seconds case gives millisecond bounds; every other case
// gives dates.
INSTANTIATE_TEST_SUITE_P(
    Resolutions, BarRangeTest,
    ::testing::Values(
        RangeCase{"/v2/aggs/ticker/AAPL/range/1/second/1709649000000/1709649600000", 1000, true},
        RangeCase{"/v2/aggs/ticker/AAPL/range/1/minute/2024-03-05/2024-03-05", kMinute, true},
        RangeCase{"/v2/aggs/ticker/MSFT/range/30/minute/2024-03-04/2024-03-08", 30 * kMinute, true},
        RangeCase{"/v2/aggs/ticker/NVDA/range/1/hour/2024-03-04/2024-03-08", kHour, true},
        RangeCase{"/v2/aggs/ticker/AAPL/range/1/day/2023-01-01/2024-12-31", 0, true},
        RangeCase{"/v2/aggs/ticker/AAPL/range/7/day/2023-01-01/2024-12-31", 0, true},
        RangeCase{"/v2/aggs/ticker/AAPL/range/1/week/2020-01-01/2024-12-31", 0, true},
        RangeCase{"/v2/aggs/ticker/AAPL/range/1/month/2010-01-01/2024-12-31", 0, true},
        RangeCase{"/v2/aggs/ticker/X:BTCUSD/range/1/hour/2024-03-01/2024-03-10", kHour, true},
        RangeCase{"/v2/aggs/ticker/C:EURUSD/range/5/minute/2024-03-07/2024-03-08", 5 * kMinute,
                  true},
        RangeCase{"/v2/aggs/ticker/I:SPX/range/30/minute/2024-03-04/2024-03-08", 30 * kMinute,
                  false},
        RangeCase{"/v2/aggs/ticker/{option}/range/1/day/2024-01-01/2024-03-15", 0, true}));

TEST_F(FakeProviderTest, StockBarsFollowTheExchangeCalendar) {
  // 2024-03-29 is Good Friday; 2024-03-30/31 a weekend; daylight saving started 2024-03-10.
  std::vector<std::int64_t> days;
  Json daily = GetJson("/v2/aggs/ticker/AAPL/range/1/day/2024-03-07/2024-04-02");
  for (const Json& bar : daily["results"]) {
    std::int64_t t = bar["t"];
    EXPECT_EQ(newYorkMinuteOfDay(t), 0) << "daily bars start at New York midnight";
    // NewYorkLocalDay must give day numbers on the same scale as DaysFromCivil, because the two
    // are compared directly.
    days.push_back(NewYorkLocalDay(t));
  }
  std::vector<std::int64_t> expected;
  // The expected days are every weekday from 7 March to 2 April except Good Friday. Weekday values
  // 0 and 6 are the weekend days being skipped.
  for (std::int64_t d = DaysFromCivil({2024, 3, 7}); d <= DaysFromCivil({2024, 4, 2}); ++d) {
    int weekday = Weekday(d);
    if (weekday != 0 && weekday != 6 && d != DaysFromCivil({2024, 3, 29})) expected.push_back(d);
  }
  EXPECT_EQ(days, expected);

  // Minute bars only from 04:00 to 20:00 New York time; crypto trades at the weekend too.
  Json minutes = GetJson("/v2/aggs/ticker/AAPL/range/1/minute/2024-03-08/2024-03-11");
  ASSERT_TRUE(minutes.contains("results"));
  for (const Json& bar : minutes["results"]) {
    std::int64_t minute = newYorkMinuteOfDay(bar["t"]);
    EXPECT_GE(minute, 4 * 60);
    EXPECT_LT(minute, 20 * 60);
  }
  // 9 and 10 March fall on a Saturday and a Sunday, yet crypto still has one daily bar for each.
  EXPECT_EQ(GetJson("/v2/aggs/ticker/X:BTCUSD/range/1/day/2024-03-09/2024-03-10")["resultsCount"],
            2);
}

TEST_F(FakeProviderTest, AnEmptyRangeHasNoResultsKey) {
  // 30 and 31 March 2024 are a weekend, so no stock bar falls in the range. The results key is
  // then left out entirely rather than sent as an empty array.
  Json empty = GetJson("/v2/aggs/ticker/AAPL/range/1/day/2024-03-30/2024-03-31");
  EXPECT_FALSE(empty.contains("results"));
  EXPECT_EQ(empty["resultsCount"], 0);
  EXPECT_EQ(empty["queryCount"], 0);
  EXPECT_EQ(empty["status"], "OK");
  EXPECT_EQ(empty["ticker"], "AAPL");
}

TEST_F(FakeProviderTest, UnknownOrMisprefixedTickersGetTheEmptyAnswer) {
  const std::string range = "/range/1/day/2024-03-04/2024-03-08";
  // None of these names a listed ticker as written. Each has the wrong case, the wrong prefix, no
  // prefix, or a contract that is not listed.
  for (const char* ticker : {"AAPLX", "X:AAPL", "BTCUSD", "EURUSD", "C:AAPL", "I:AAPL",
                             "O:AAPL240315C00180000", "aapl"}) {
    SCOPED_TRACE(ticker);
    Json body = GetJson("/v2/aggs/ticker/" + std::string(ticker) + range);
    EXPECT_FALSE(body.contains("results"));
    EXPECT_FALSE(body.contains("next_url"));
    EXPECT_EQ(body["queryCount"], 0);
    EXPECT_EQ(body["status"], "OK");
    // The answer echoes the ticker exactly as it was asked for.
    EXPECT_EQ(body["ticker"], ticker);
  }
  // The same range for real tickers gives five bars. 4 to 8 March is Monday to Friday, so stocks
  // and crypto each have five daily bars.
  EXPECT_EQ(GetJson("/v2/aggs/ticker/X:BTCUSD" + range)["resultsCount"], 5);
  EXPECT_EQ(GetJson("/v2/aggs/ticker/AAPL" + range)["resultsCount"], 5);
}

TEST_F(FakeProviderTest, AggregateFaultsReshapeTheRealAnswer) {
  const std::string path = "/v2/aggs/ticker/NVDA/range/1/day/2024-10-14/2024-10-14";
  Json real = GetJson(path);
  ASSERT_EQ(real["resultsCount"], 1);
  // Collects the top-level key names, so the shape of a faulted answer can be compared with a
  // recorded file.
  auto keys = [](const Json& body) {
    std::vector<std::string> names;
    for (const auto& [key, value] : body.items()) names.push_back(key);
    return names;
  };

  fake_->AddFault({"/v2/aggs", FaultKind::kAggsDelayed});
  // The delayed fault keeps the real bars and changes only the status. Its set of keys must match
  // the recorded delayed answer in testdata.
  Json delayed = GetJson(path);
  EXPECT_EQ(delayed["status"], "DELAYED");
  EXPECT_EQ(delayed["results"], real["results"]);
  EXPECT_EQ(keys(delayed), keys(LoadJson("aggs_stocks_1day_NVDA_status_DELAYED.json")));

  for (FaultKind kind : {FaultKind::kAggsEmptyResults, FaultKind::kAggsNullResults}) {
    fake_->AddFault({"/v2/aggs", kind});
    // A page that would continue still ends here.
    Json empty = GetJson("/v2/aggs/ticker/AAPL/range/1/minute/2024-03-04/2024-03-08?limit=10");
    // kAggsEmptyResults must give an empty array for results, and kAggsNullResults must give a
    // JSON null.
    EXPECT_EQ(empty["results"], kind == FaultKind::kAggsEmptyResults ? Json::array() : Json());
    ASSERT_TRUE(empty.contains("results"));
    EXPECT_EQ(empty["resultsCount"], 0);
    EXPECT_EQ(empty["queryCount"], 0);
    EXPECT_EQ(empty["status"], "OK");
    EXPECT_FALSE(empty.contains("count"));
    EXPECT_FALSE(empty.contains("next_url"));
  }
}

// However large the range or the bar, one request does a bounded amount of work and a walk
// through next_url still moves forward.
TEST_F(FakeProviderTest, HugeRangesAndBarsAnswerABoundedPage) {
  const std::string now = std::to_string(NowMsForTest());
  // A single 100000-year bar covers 2000 to now and starts at New York midnight on 2000-01-01.
  // queryCount stays below 27 years of days, so only days that have already passed are counted.
  Json ages = GetJson("/v2/aggs/ticker/AAPL/range/100000/year/2000-01-01/" + now);
  ASSERT_EQ(ages["resultsCount"], 1);
  EXPECT_EQ(ages["results"][0]["t"], 946702800000);  // 2000-01-01, New York midnight
  EXPECT_LT(ages["queryCount"].get<std::int64_t>(), 366 * 27) << "only the days so far trade";
  // Crypto from millisecond 0, with 100000-quarter bars, still yields exactly one bar.
  EXPECT_EQ(GetJson("/v2/aggs/ticker/X:BTCUSD/range/100000/quarter/0/" + now)["resultsCount"], 1);

  // Each path asks for an enormous number of one-second or short bars: from epoch, from a far
  // negative start, for an unknown option, or descending with the largest limit. No single answer
  // may count more than 50000 bars.
  for (const std::string& path : {
           "/v2/aggs/ticker/AAPL/range/1/second/0/" + now + "?limit=50000",
           "/v2/aggs/ticker/X:BTCUSD/range/1/second/-9000000000000000/" + now,
           "/v2/aggs/ticker/O:NOPE/range/1/second/0/" + now,
           "/v2/aggs/ticker/AAPL/range/100000/second/0/" + now + "?sort=desc&limit=50000",
       }) {
    SCOPED_TRACE(path);
    Json page = GetJson(path);
    EXPECT_LE(page["queryCount"].get<std::int64_t>(), 50000);
    if (page.contains("next_url")) {
      // next_url is absolute, so the fake's base URL is cut off before reusing GetJson. The next
      // page's first bar must differ from this page's last, which shows the walk moves forward.
      Json next = GetJson(page["next_url"].get<std::string>().substr(fake_->BaseURL().size()));
      ASSERT_TRUE(next.contains("results"));
      EXPECT_NE(next["results"][0]["t"], page["results"].back()["t"]);
    }
  }
}

TEST_F(FakeProviderTest, MillisecondBoundsAreInclusiveAndBadPathsAreRefused) {
  Json day = GetJson("/v2/aggs/ticker/AAPL/range/1/minute/2024-03-05/2024-03-05");
  std::int64_t first = day["results"][0]["t"];
  std::int64_t last = day["results"].back()["t"];
  // Millisecond bounds equal to the first and last bar starts must return the same bars as the
  // date form, so both ends are inclusive.
  Json same = GetJson("/v2/aggs/ticker/AAPL/range/1/minute/" + std::to_string(first) + "/" +
                      std::to_string(last));
  EXPECT_EQ(same["results"], day["results"]);
  Json after = GetJson("/v2/aggs/ticker/AAPL/range/1/minute/" + std::to_string(first + 1) + "/" +
                       std::to_string(last));
  // Moving the start one millisecond later must lose exactly the first bar.
  EXPECT_EQ(after["resultsCount"].get<std::size_t>() + 1, day["results"].size());

  // These paths have a zero multiplier, an unknown timespan, an unparseable date, and an unknown
  // sort value. Each must be refused with 400 and status ERROR.
  for (const char* bad : {"/v2/aggs/ticker/AAPL/range/0/day/2024-01-01/2024-01-31",
                          "/v2/aggs/ticker/AAPL/range/1/fortnight/2024-01-01/2024-01-31",
                          "/v2/aggs/ticker/AAPL/range/1/day/yesterday/2024-01-31",
                          "/v2/aggs/ticker/AAPL/range/1/day/2024-01-01/2024-01-31?sort=up"}) {
    EXPECT_EQ(GetJson(bad, 400)["status"], "ERROR") << bad;
  }
}

TEST_F(FakeProviderTest, NoBarStartsInTheFuture) {
  // The request reaches 20 hours ahead, yet the last crypto bar must still start no later than
  // now.
  Json recent =
      GetJson("/v2/aggs/ticker/X:BTCUSD/range/1/minute/" + std::to_string(NowMsForTest() - kHour) +
              "/" + std::to_string(NowMsForTest() + 20 * kHour));
  ASSERT_TRUE(recent.contains("results"));
  EXPECT_LE(recent["results"].back()["t"].get<std::int64_t>(), NowMsForTest());
}

// Every served price and volume is the bar's own value, written in its shortest round-trip form
// (with ".0" after a whole float), for each market's number of decimals.
TEST_F(FakeProviderTest, BarNumbersAreTheSeriesValuesInShortestForm) {
  constexpr std::int64_t kFrom = 1709769600000;  // 2024-03-07 00:00 UTC
  constexpr std::int64_t kTo = kFrom + 2 * kDay;
  struct Case {
    std::string ticker;
    Timespan span;
    std::string timespan;
  };
  for (const Case& c :
       {Case{"AAPL", Timespan::kMinute, "minute"}, Case{"C:EURUSD", Timespan::kMinute, "minute"},
        Case{"X:BTCUSD", Timespan::kSecond, "second"},
        Case{"I:SPX", Timespan::kMinute, "minute"}}) {
    SCOPED_TRACE(c.ticker);
    const std::string body =
        GetPolygon(client_, Url("/v2/aggs/ticker/" + c.ticker + "/range/1/" + c.timespan + "/" +
                                std::to_string(kFrom) + "/" + std::to_string(kTo) + "?limit=50000"))
            .body;
    const Json page = Json::parse(body);
    ASSERT_TRUE(page.contains("results"));

    // Rebuilds the series the fake serves from, using the same ticker and span, multiplier 1,
    // anchored at kFrom. It then walks the series with FirstAtOrAfter, starting each search at the
    // previous bar's end.
    BarSeries series(c.ticker, c.span, 1, kFrom, NowMsForTest());
    std::int64_t cursor = kFrom;
    for (const Json& served : page["results"]) {
      std::optional<Bar> bar = series.FirstAtOrAfter(cursor, kTo);
      ASSERT_TRUE(bar.has_value());
      cursor = bar->end;
      ASSERT_EQ(served["t"].get<std::int64_t>(), bar->start);
      EXPECT_EQ(served["o"].get<double>(), bar->open);
      EXPECT_EQ(served["c"].get<double>(), bar->close);
      EXPECT_EQ(served["h"].get<double>(), bar->high);
      EXPECT_EQ(served["l"].get<double>(), bar->low);
      if (served.contains("v")) {
        // C:EURUSD volumes are served as whole numbers, so the expected value is the series volume
        // truncated toward zero.
        EXPECT_EQ(served["v"].get<double>(),
                  c.ticker == "C:EURUSD"
                      ? static_cast<double>(static_cast<std::int64_t>(bar->volume))
                      : bar->volume);
        EXPECT_EQ(served["vw"].get<double>(), bar->vwap);
      }
    }

    // Reads each price and volume from the raw body text, because parsing to double would hide how
    // the number was written.
    static const std::regex kNumber(R"re("(?:v|vw|o|c|h|l)":(-?[0-9][0-9.e+-]*))re");
    int checked = 0;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), kNumber);
         it != std::sregex_iterator() && checked < 20000; ++it, ++checked) {
      const std::string text = (*it)[1];
      if (text.find('.') == std::string::npos) continue;  // integer volumes (forex)
      char shortest[64];
      // to_chars in fixed format without a precision gives the shortest fixed text that reads back
      // to the same double. For example, "187.5" stays "187.5", while "42.0" reads as 42, prints
      // as "42" and then gets ".0" added back.
      char* end = std::to_chars(shortest, shortest + sizeof shortest, std::stod(text),
                                std::chars_format::fixed)
                      .ptr;
      std::string expected(shortest, end);
      if (expected.find('.') == std::string::npos) expected += ".0";
      ASSERT_EQ(text, expected);
    }
    EXPECT_GT(checked, 0);
  }
}

// A drop_bars fault punches a hole into one ticker's series: every answer (ascending, descending,
// paged, Alpha Vantage's) lacks exactly the bars that start in it, other tickers keep theirs, and
// clearing the faults fills it again.
TEST_F(FakeProviderTest, DroppedBarsLeaveAHoleInEveryAnswerUntilCleared) {
  // from is 13:00 New York time, built from that day's local midnight. With to three hours later
  // and excluded, the hole should hold exactly 180 minute bars.
  const std::int64_t from = NewYorkMidnight(DaysFromCivil({2024, 3, 5})) + 13 * kHour;
  const std::int64_t to = from + 3 * kHour;  // Tuesday 13:00-16:00 New York time
  const std::string day = "/range/1/minute/2024-03-05/2024-03-05";
  auto starts = [](const Json& bars) {
    std::vector<std::int64_t> times;
    for (const Json& bar : bars) times.push_back(bar["t"]);
    return times;
  };
  const std::vector<std::int64_t> whole = starts(GetJson("/v2/aggs/ticker/AAPL" + day)["results"]);
  std::vector<std::int64_t> holed;
  for (std::int64_t t : whole) {
    if (t < from || t >= to) holed.push_back(t);
  }
  ASSERT_EQ(whole.size() - holed.size(), 180u) << "every regular-hours minute trades";
  const Json msft = GetJson("/v2/aggs/ticker/MSFT" + day)["results"];

  const std::string drop = R"({"kind":"drop_bars","ticker":"AAPL","from":)" + std::to_string(from) +
                           R"(,"to":)" + std::to_string(to) + "}";
  // The drop_bars fault is posted as JSON to the fake's control path, naming AAPL and the
  // millisecond range to remove.
  ASSERT_EQ(client_.Send("POST", Url("/_fake/faults"), drop).status, 200);
  EXPECT_EQ(starts(GetJson("/v2/aggs/ticker/AAPL" + day)["results"]), holed);
  std::vector<std::int64_t> descending =
      starts(GetJson("/v2/aggs/ticker/AAPL" + day + "?sort=desc")["results"]);
  std::reverse(descending.begin(), descending.end());
  EXPECT_EQ(descending, holed);
  Json paged = Json::array();
  // Follows next_url at 100 bars a page until a page has no next_url, collecting every bar along
  // the way.
  for (std::string next = "/v2/aggs/ticker/AAPL" + day + "?limit=100"; !next.empty();) {
    Json page = GetJson(next);
    for (const Json& bar : page["results"]) paged.push_back(bar);
    next = page.contains("next_url")
               ? page["next_url"].get<std::string>().substr(fake_->BaseURL().size())
               : "";
  }
  EXPECT_EQ(starts(paged), holed);
  EXPECT_EQ(GetJson("/v2/aggs/ticker/MSFT" + day)["results"], msft);
  // Alpha Vantage labels a bar with its end: 13:01 to 16:00 are gone, 13:00 stays.
  const std::string intraday =
      client_
          .Get(Url("/query?function=TIME_SERIES_INTRADAY&symbol=AAPL&interval=1min&month=2024-03"
                   "&outputsize=full&datatype=csv&apikey=test-av-key"))
          .body;
  EXPECT_NE(intraday.find("2024-03-05 13:00:00"), std::string::npos);
  EXPECT_EQ(intraday.find("2024-03-05 13:01:00"), std::string::npos);
  EXPECT_EQ(intraday.find("2024-03-05 16:00:00"), std::string::npos);

  // The bad bodies lack a ticker, give a number as the ticker, or give from as a string. Each must
  // be refused with 400.
  for (const char* bad : {R"({"kind":"drop_bars","from":5,"to":5})",
                          R"({"kind":"drop_bars","ticker":7,"from":1,"to":5})",
                          R"({"kind":"drop_bars","from":"1","to":5})"}) {
    EXPECT_EQ(client_.Send("POST", Url("/_fake/faults"), bad).status, 400) << bad;
  }
  client_.Send("DELETE", Url("/_fake/faults"), "");
  EXPECT_EQ(starts(GetJson("/v2/aggs/ticker/AAPL" + day)["results"]), whole);
}

}  // namespace
}  // namespace qv::fake::testing
