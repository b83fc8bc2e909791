// Walking a list or a range page by page through next_url gives exactly what one big page gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "fake_test_support.h"

namespace qv::fake::testing {
namespace {

// page_limit_max caps every page at 25 rows even when a request asks for limit=1000, which forces
// long lists across several pages.
Options smallPages() {
  Options options;
  options.page_limit_max = 25;
  return options;
}

class SmallPagesTest : public FakeProviderTest {
 protected:
  SmallPagesTest() : FakeProviderTest(smallPages()) {}
};

// The service's own list requests, plus the other filters it can send.
const std::vector<std::string> kListQueries = {
    "/v3/reference/tickers?active=true&limit=1000&type=CS",
    "/v3/reference/tickers?active=true&limit=1000&market=indices",
    "/v3/reference/tickers?active=true&limit=1000&market=fx",
    "/v3/reference/tickers?active=true&limit=1000&market=crypto",
    "/v3/reference/tickers?active=false&limit=1000",
    "/v3/reference/tickers?limit=1000&sort=name&order=desc",
    "/v3/reference/options/contracts?expired=false&limit=1000",
    "/v3/reference/options/contracts?expired=true&limit=1000&contract_type=put",
    "/v3/reference/options/contracts?expired=false&limit=1000&underlying_ticker=AAPL",
    "/futures/v1/contracts?active=true&limit=1000",
    "/futures/v3/contracts?limit=1000&active=true",
};

// big_pages runs with default options, and the test requires each list to fit on one page there,
// giving the reference order.
TEST_F(SmallPagesTest, WalkingAListReproducesTheWholeListOnce) {
  FakeProvider big_pages;  // same universe, one page per list
  ASSERT_TRUE(big_pages.Start().ok());
  for (const std::string& query : kListQueries) {
    SCOPED_TRACE(query);
    int pages = 0;
    std::vector<Json> walked = WalkList(query, &pages);

    Fetched whole = GetPolygon(client_, big_pages.BaseURL() + query);
    Json page = Json::parse(whole.body);
    ASSERT_FALSE(page.contains("next_url"));
    std::vector<Json> expected(page["results"].begin(), page["results"].end());

    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(walked, expected);
    // (n + 24) / 25 is the page count rounded up: for example, 60 rows give 84 / 25 = 3 pages.
    EXPECT_EQ(pages, static_cast<int>((expected.size() + 24) / 25));
    // Distinct tickers must equal the row count, which catches rows served twice across a page
    // boundary.
    std::set<std::string> tickers;
    for (const Json& row : walked) tickers.insert(row["ticker"].get<std::string>());
    EXPECT_EQ(tickers.size(), walked.size()) << "duplicate rows";
  }
}

TEST_F(SmallPagesTest, FiltersApplyToEveryRow) {
  for (const Json& row : WalkList("/v3/reference/tickers?active=true&limit=1000&type=CS")) {
    EXPECT_EQ(row["type"], "CS");
    EXPECT_EQ(row["active"], true);
  }
  for (const Json& row :
       WalkList("/v3/reference/options/contracts?underlying_ticker=AAPL&contract_type=call")) {
    EXPECT_EQ(row["underlying_ticker"], "AAPL");
    EXPECT_EQ(row["contract_type"], "call");
  }
  // An exact ticker filter returns one row; a stock ticker asked for under the crypto market
  // returns none.
  std::vector<Json> one = WalkList("/v3/reference/tickers?ticker=I:SPX&market=indices");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["ticker"], "I:SPX");
  EXPECT_TRUE(WalkList("/v3/reference/tickers?ticker=MSFT&market=crypto").empty());
}

// next_url carries only an opaque cursor. The filters live inside it, and the key must be sent
// again with each request, either as the apiKey query parameter or as a bearer header.
TEST_F(SmallPagesTest, ACursorCarriesTheWalkButNotTheKey) {
  Json first = GetJson("/v3/reference/tickers?market=stocks&limit=1000");
  std::string next = first["next_url"];
  ASSERT_NE(next.find("?cursor="), std::string::npos);
  EXPECT_EQ(next.find("market"), std::string::npos) << "filters travel inside the opaque cursor";

  Fetched without_key = client_.Get(next);
  EXPECT_EQ(without_key.status, 401);
  EXPECT_EQ(Json::parse(without_key.body)["error"], "API Key was not provided");

  Fetched with_query_key = client_.Get(next + "&apiKey=test-polygon-key");
  Fetched with_header = GetPolygon(client_, next);
  ASSERT_EQ(with_query_key.status, 200);
  // Filters re-added beside a cursor are ignored.
  Fetched refiltered = GetPolygon(client_, next + "&market=crypto&limit=1");
  auto rows = [](const Fetched& f) { return Json::parse(f.body)["results"]; };
  EXPECT_EQ(rows(with_query_key), rows(with_header));
  EXPECT_EQ(rows(refiltered), rows(with_header));
  EXPECT_EQ(rows(with_header)[0]["market"], "stocks");

  // A cursor that cannot be decoded gives status 400 with an ERROR body.
  EXPECT_EQ(GetJson("/v3/reference/tickers?cursor=!!!", 400)["status"], "ERROR");
}

std::vector<std::int64_t> barTimes(const std::vector<Json>& bars) {
  std::vector<std::int64_t> times;
  for (const Json& bar : bars) times.push_back(bar["t"]);
  return times;
}

// With limit=50000 the whole range fits on one page and serves as the reference. The walk at
// limit=500 must reproduce it over at least five pages, and a descending walk must give the same
// bar times reversed.
TEST_F(FakeProviderTest, AggregatePagesSplitOnBaseBarsAndRewriteFrom) {
  // Three trading days of 5-minute bars: about 580 bars made of about 2,900 minute bars.
  const std::string range = "/v2/aggs/ticker/AAPL/range/5/minute/2024-03-05/2024-03-07";
  Json whole = GetJson(range + "?adjusted=true&limit=50000&sort=asc");
  ASSERT_FALSE(whole.contains("next_url"));
  std::vector<Json> expected(whole["results"].begin(), whole["results"].end());
  ASSERT_GT(expected.size(), 300u);

  int pages = 0;
  std::vector<Json> walked = WalkList(range + "?adjusted=true&limit=500&sort=asc", &pages);
  EXPECT_EQ(walked, expected);
  EXPECT_GE(pages, 5);

  Json first = GetJson(range + "?adjusted=true&limit=500&sort=asc");
  // limit counts the minute bars the 5-minute bars are made of.
  EXPECT_LE(first["queryCount"].get<int>(), 500);
  // Each 5-minute bar is built from up to five minute bars, so a page of 500 counted minute bars
  // holds far fewer results: queryCount must exceed twice resultsCount.
  EXPECT_GT(first["queryCount"].get<int>(), 2 * first["resultsCount"].get<int>());

  // next_url keeps the path, with {from} moved to the first bar of the next page, and {to} as sent.
  std::string next = first["next_url"];
  std::string prefix = fake_->BaseURL() + "/v2/aggs/ticker/AAPL/range/5/minute/";
  ASSERT_TRUE(next.starts_with(prefix)) << next;
  std::string rest = next.substr(prefix.size());
  // The segment after the multiplier and timespan is {from}, rewritten as a millisecond timestamp.
  // It must equal the first bar of the next page and come after the last bar of this one.
  std::int64_t next_from = std::stoll(rest.substr(0, rest.find('/')));
  EXPECT_TRUE(rest.substr(rest.find('/')).starts_with("/2024-03-07?cursor=")) << next;
  Json second = Json::parse(GetPolygon(client_, next).body);
  EXPECT_EQ(second["results"][0]["t"].get<std::int64_t>(), next_from);
  EXPECT_GT(next_from, first["results"].back()["t"].get<std::int64_t>());

  std::vector<std::int64_t> descending = barTimes(WalkList(range + "?limit=500&sort=desc"));
  std::vector<std::int64_t> ascending = barTimes(expected);
  std::reverse(ascending.begin(), ascending.end());
  EXPECT_EQ(descending, ascending);
}

// The fault is set for two uses. The first response points next_url back at its own request
// without the apiKey; following it uses the second, so the same rows and next_url come back.
TEST_F(FakeProviderTest, ARepeatedNextUrlPointsBackAtTheRequest) {
  fake_->AddFault({"/v3/", FaultKind::kRepeatNextUrl, 500, 2});
  Fetched first =
      client_.Get(Url("/v3/reference/tickers?market=stocks&apiKey=test-polygon-key&limit=5"));
  ASSERT_EQ(first.status, 200);
  Json page = Json::parse(first.body);
  EXPECT_EQ(page["next_url"], Url("/v3/reference/tickers?market=stocks&limit=5"))
      << "the request itself, less the key";
  Json again = GetJson(page["next_url"].get<std::string>().substr(fake_->BaseURL().size()));
  EXPECT_EQ(again["results"], page["results"]) << "following it serves the same page again";
  EXPECT_EQ(again["next_url"], page["next_url"]);

  // A single page gains a next_url as well; a path without a query gets none.
  fake_->AddFault({"/v2/aggs", FaultKind::kRepeatNextUrl});
  const std::string aggs = "/v2/aggs/ticker/AAPL/range/1/day/2024-01-01/2024-01-31";
  EXPECT_EQ(GetJson(aggs)["next_url"], Url(aggs));
}

// Pages of 5 rows, with next_url built on an outside origin. Only the path and query from it are
// sent back to this server.
Options massiveHost() {
  Options options;
  options.page_limit_max = 5;
  options.next_url_base = "https://api.massive.com:443";
  return options;
}

class MassiveHostTest : public FakeProviderTest {
 protected:
  MassiveHostTest() : FakeProviderTest(massiveHost()) {}
};

TEST_F(MassiveHostTest, NextUrlsNameTheConfiguredOrigin) {
  const std::string origin = "https://api.massive.com:443";
  for (const std::string& first : {
           std::string("/v3/reference/tickers?market=stocks"),
           std::string("/v3/reference/options/contracts?underlying_ticker=AAPL"),
           std::string("/futures/v1/contracts?limit=3"),
           std::string("/v2/aggs/ticker/AAPL/range/1/minute/2024-03-05/2024-03-06?limit=100"),
       }) {
    SCOPED_TRACE(first);
    Json page = GetJson(first);
    ASSERT_TRUE(page.contains("next_url"));
    std::string next = page["next_url"];
    // This keeps the path up to the first '/' at or after index 9. For example,
    // "/v2/aggs/ticker/AAPL/..." becomes "/v2/aggs/ticker" and "/futures/v1/contracts" becomes
    // "/futures/v1".
    std::string path = first.substr(0, first.find('/', 9));
    EXPECT_TRUE(next.starts_with(origin + path)) << next;
    // The path and query lead to the next page on this server.
    Json second = GetJson(next.substr(origin.size()));
    ASSERT_TRUE(second.contains("results"));
    // The second page must start with a different row, so the cursor really advanced.
    EXPECT_NE(second["results"][0], page["results"][0]);
  }
  fake_->AddFault({"/v3/", FaultKind::kRepeatNextUrl});
  EXPECT_EQ(GetJson("/v3/reference/tickers?market=fx")["next_url"],
            origin + "/v3/reference/tickers?market=fx");
}

}  // namespace
}  // namespace qv::fake::testing
