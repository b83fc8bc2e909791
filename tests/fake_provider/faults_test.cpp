// Injected faults, the request record, the HTTP control API and connection reuse.

#include <gtest/gtest.h>

#include <set>

#include "fake_provider/fault_storm.h"
#include "fake_test_support.h"

namespace qv::fake::testing {
namespace {

// The stock ticker list is the default target. Its healthy body must exceed 1000 bytes (checked in
// BrokenTransfersFailTheWayTheySay), which leaves room for a truncated or reset body to be
// measurably shorter.
constexpr const char* kTickers = "/v3/reference/tickers?market=stocks&limit=200";

using FaultsTest = FakeProviderTest;

// The faults are added one at a time, and each is used up by the single request after it. The
// plain request at the end must therefore see 200 again.
TEST_F(FaultsTest, StatusAndTextFaultsReplaceTheAnswer) {
  struct Case {
    Fault fault;
    long status;
    std::string body_contains;
  };
  for (const Case& c : {
           Case{{"/v3/", FaultKind::kStatus, 429}, 429, "exceeded the maximum requests per minute"},
           Case{{"/v3/", FaultKind::kStatus, 502}, 502, "\"status\":\"ERROR\""},
           Case{{"/v3/", FaultKind::kStatus, 204}, 204, ""},
           Case{{"/v3/", FaultKind::kResetText},
                500,
                "read tcp 10.0.0.1:443: connection reset by peer"},
       }) {
    fake_->AddFault(c.fault);
    Fetched fetched = GetPolygon(client_, Url(kTickers));
    EXPECT_EQ(fetched.code, CURLE_OK);
    EXPECT_EQ(fetched.status, c.status);
    EXPECT_NE(fetched.body.find(c.body_contains), std::string::npos) << fetched.body;
    // find("") always returns 0, so the 204 case's empty expectation proves nothing by itself;
    // this check requires that no body bytes arrived at all.
    if (c.status == 204) {
      EXPECT_TRUE(fetched.body.empty());
    }
  }
  Fetched healthy = GetPolygon(client_, Url(kTickers));
  EXPECT_EQ(healthy.status, 200) << "each fault hit once, then gone";
}

// The answers a fault puts in place of the real one, checked byte for byte against the
// providers' own bodies where a sample exists.
TEST_F(FaultsTest, FaultAnswersCarryTheProvidersBodiesAndHeaders) {
  const std::string aggs = "/v2/aggs/ticker/AAPL/range/1/day/2024-01-01/2024-01-31";
  const std::string daily = "/query?function=TIME_SERIES_DAILY&symbol=AAPL&datatype=csv";
  const std::string intraday =
      "/query?function=TIME_SERIES_INTRADAY&symbol=AAPL&interval=5min&apikey=test-av-key";
  // A retry_after of -1 leaves the Retry-After header out (expected ""). A value of 0 still sends
  // "0", as the 503 case expects.
  auto fault = [](std::string path, FaultKind kind, int status = 500, int retry_after = -1) {
    Fault f{std::move(path), kind, status};
    f.retry_after_seconds = retry_after;
    return f;
  };
  struct Case {
    Fault fault;
    std::string target;
    long status;
    std::string content_type;
    std::string retry_after;  // "" when the header must be absent
    std::string fixture;      // JSON the body must equal (request_id aside), or ""
    std::string body_starts;  // else the body's first bytes
  };
  // Each case combines a fault with a target the fault's path prefix matches. Polygon faults
  // answer with JSON or HTML error statuses, while the Alpha Vantage kinds answer 200 with a
  // message body instead of data.
  const Case cases[] = {
      {fault("/v3/", FaultKind::kStatus, 429, 7), kTickers, 429, "application/json", "7",
       "http429_rate_limited_polygon_host.json", ""},
      {fault("/v3/", FaultKind::kStatus, 429), kTickers, 429, "application/json", "",
       "http429_rate_limited_polygon_host.json", ""},
      {fault("/v2/aggs", FaultKind::kStatus, 503, 0), aggs, 503, "application/json", "0", "",
       R"({"status":"ERROR")"},
      {fault("/query", FaultKind::kStatus, 429, 60), daily + "&apikey=test-av-key", 429,
       "application/json", "60", "information_rate_limit_25_per_day.json", ""},
      {fault("/v2/aggs", FaultKind::kHtmlStatus, 502), aggs, 502, "text/html", "", "",
       "<html><head><title>502 Bad Gateway</title>"},
      {fault("/query", FaultKind::kHtmlStatus, 504), daily + "&apikey=test-av-key", 504,
       "text/html", "", "", "<html><head><title>504 Gateway Timeout</title>"},
      {fault("/query", FaultKind::kAVNote), daily + "&apikey=test-av-key", 200, "application/json",
       "", "note_rate_limit_legacy_5_per_minute_500_per_day.json", ""},
      {fault("/query", FaultKind::kAVEmptyObject), daily + "&apikey=test-av-key", 200,
       "application/json", "", "", "{}"},
      {fault("/query", FaultKind::kAVIndentedError), intraday, 200, "application/json", "",
       "error_message_invalid_api_call_TIME_SERIES_INTRADAY.json", "{\n    \"Error Message\": "},
      {fault("/query", FaultKind::kAVDailyLimitWithKey), daily + "&apikey=SMOKE-AV-KEY", 200,
       "application/json", "", "information_rate_limit_25_per_day_detected_key_variant.json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.status));
    fake_->AddFault(c.fault);
    // GetPolygon is used for every target; the Alpha Vantage targets also carry their key in
    // apikey.
    Fetched fetched = GetPolygon(client_, Url(c.target));
    EXPECT_EQ(fetched.code, CURLE_OK);
    EXPECT_EQ(fetched.status, c.status);
    EXPECT_EQ(fetched.content_type, c.content_type);
    EXPECT_EQ(fetched.Header("retry-after"), c.retry_after);
    // For fixture cases body_starts is "", which every body starts with, so there only the fixture
    // comparison constrains the body.
    EXPECT_TRUE(fetched.body.starts_with(c.body_starts)) << fetched.body;
    // "{}" is both the expected prefix and the whole expected body; the prefix check alone would
    // accept anything starting with "{}".
    if (c.body_starts == "{}") {
      EXPECT_EQ(fetched.body, "{}");
    }
    if (!c.fixture.empty()) {
      // Parsing without exceptions yields a discarded value on bad input, so an unparsable body
      // fails the assertion with the raw text shown instead of throwing. request_id is removed
      // from both sides so only the remaining fields are compared.
      Json body = Json::parse(fetched.body, nullptr, false), real = LoadJson(c.fixture);
      ASSERT_TRUE(body.is_object()) << fetched.body;
      body.erase("request_id");
      real.erase("request_id");
      EXPECT_EQ(body, real);
    }
  }
  // Alpha Vantage prints its notes indented, exactly as the samples show.
  auto text_of = [](std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  // These requests send no bearer header; the Alpha Vantage key travels in the query.
  fake_->AddFault({"/query", FaultKind::kAVNote});
  EXPECT_EQ(client_.Get(Url(daily + "&apikey=test-av-key")).body,
            text_of(ReadTestData("note_rate_limit_legacy_5_per_minute_500_per_day.json")));
  fake_->AddFault({"/query", FaultKind::kAVDailyLimitWithKey});
  EXPECT_EQ(client_.Get(Url(daily + "&apikey=SMOKE-AV-KEY")).body,
            text_of(ReadTestData("information_rate_limit_25_per_day_detected_key_variant.json")));
}

TEST_F(FaultsTest, MalformedBodiesBreakTheirFormat) {
  // Broken JSON still comes with status 200, so a client must detect the failure from the body.
  fake_->AddFault({"/v2/aggs", FaultKind::kMalformed});
  Fetched json = GetPolygon(client_, Url("/v2/aggs/ticker/AAPL/range/1/day/2024-01-01/2024-01-31"));
  EXPECT_EQ(json.status, 200);
  EXPECT_TRUE(Json::parse(json.body, nullptr, false).is_discarded());

  // The broken CSV keeps a valid header line, so the damage is only found when the rows are
  // parsed: an odd count of double quotes leaves one quoted field open.
  fake_->AddFault({"/query", FaultKind::kMalformed});
  Fetched csv = client_.Get(
      Url("/query?function=TIME_SERIES_DAILY&symbol=AAPL&apikey=test-av-key&datatype=csv"));
  EXPECT_EQ(csv.status, 200);
  EXPECT_TRUE(csv.body.starts_with("timestamp,open,high,low,close,volume"));
  EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '"') % 2, 1) << "an unclosed quote";
}

TEST_F(FaultsTest, BrokenTransfersFailTheWayTheySay) {
  // A healthy fetch of the same list is the reference: a truncated body must be a strict prefix of
  // it.
  const std::string whole = GetPolygon(client_, Url(kTickers)).body;
  ASSERT_GT(whole.size(), 1000u);
  const std::vector<std::string> auth = {"Authorization: Bearer test-polygon-key"};

  // The headers arrive intact and the body stops early. libcurl reports CURLE_PARTIAL_FILE while
  // the status stays 200.
  fake_->AddFault({"/v3/", FaultKind::kTruncate});
  Fetched truncated = client_.Get(Url(kTickers), auth);
  EXPECT_EQ(truncated.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(truncated.status, 200);
  EXPECT_LT(truncated.body.size(), whole.size());
  EXPECT_TRUE(whole.starts_with(truncated.body));

  // A reset mid-body surfaces as a receive error rather than a short read.
  fake_->AddFault({"/v3/", FaultKind::kResetMidBody});
  Fetched reset = client_.Get(Url(kTickers), auth);
  EXPECT_EQ(reset.code, CURLE_RECV_ERROR) << curl_easy_strerror(reset.code);
  EXPECT_LT(reset.body.size(), whole.size());

  // A stall outlasts the client's time limit; stopping the server later cuts the stall short.
  fake_->AddFault({"/v3/", FaultKind::kStall, 200, 1, std::chrono::minutes(10)});
  // The fault fields are path, kind, status 200, times 1 and a ten-minute stall. The 1.5 s client
  // limit expires first, after some body bytes have arrived.
  Fetched stalled = client_.Get(Url(kTickers), auth, std::chrono::milliseconds(1500));
  EXPECT_EQ(stalled.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_FALSE(stalled.body.empty()) << "headers and part of the body come first";
  EXPECT_LT(stalled.body.size(), whole.size());

  // A 50 ms delay spreads the body over several write callbacks but delivers it all. Apart from
  // request_id, it must equal the healthy reference.
  fake_->AddFault({"/v3/", FaultKind::kSlow, 200, 1, std::chrono::milliseconds(50)});
  Fetched slow = client_.Get(Url(kTickers), auth);
  EXPECT_EQ(slow.code, CURLE_OK);
  Json slow_body = Json::parse(slow.body), whole_body = Json::parse(whole);
  slow_body.erase("request_id");
  whole_body.erase("request_id");
  EXPECT_EQ(slow_body, whole_body);
  EXPECT_GT(slow.body_chunks, 1) << "the body arrives in pieces";

  // The same client is still usable after the failed transfers above.
  EXPECT_EQ(client_.Get(Url(kTickers), auth).status, 200) << "the next request connects again";
}

// The match is by path prefix: "/v2/aggs" covers the aggs range, while the tickers path matches
// neither fault. A times value of 2 gives exactly two 503s. The times-0 fault keeps answering 500
// (three requests here) until ClearFaults removes it.
TEST_F(FaultsTest, TimesPrefixAndClear) {
  fake_->AddFault({"/v2/aggs", FaultKind::kStatus, 503, 2});
  fake_->AddFault({"/v3/reference/options", FaultKind::kStatus, 500, 0});
  const std::string aggs = "/v2/aggs/ticker/AAPL/range/1/day/2024-01-01/2024-01-31";
  const std::string options = "/v3/reference/options/contracts";
  EXPECT_EQ(GetPolygon(client_, Url(kTickers)).status, 200) << "other paths are untouched";
  EXPECT_EQ(GetPolygon(client_, Url(aggs)).status, 503);
  EXPECT_EQ(GetPolygon(client_, Url(aggs)).status, 503);
  EXPECT_EQ(GetPolygon(client_, Url(aggs)).status, 200);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(GetPolygon(client_, Url(options)).status, 500);
  fake_->ClearFaults();
  EXPECT_EQ(GetPolygon(client_, Url(options)).status, 200);
}

// The record keeps each request in arrival order, with the raw target and the Authorization value,
// which is "" when the header was not sent. Requests under /_fake are left out.
TEST_F(FaultsTest, RequestsAreRecordedAsReceived) {
  GetPolygon(client_, Url("/v3/reference/tickers?active=true&limit=5"));
  client_.Get(Url("/query?function=LISTING_STATUS&apikey=test-av-key"));
  client_.Get(Url("/_fake/requests"));
  std::vector<RecordedRequest> requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 2u) << "control requests are not recorded";
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v3/reference/tickers?active=true&limit=5");
  EXPECT_EQ(requests[0].authorization, "Bearer test-polygon-key");
  EXPECT_EQ(requests[1].target, "/query?function=LISTING_STATUS&apikey=test-av-key");
  EXPECT_EQ(requests[1].authorization, "");
  fake_->ClearRequests();
  EXPECT_TRUE(fake_->Requests().empty());
}

// The control API takes JSON whose kind is a snake_case name, plus status, times and retry_after.
// Each POST adds one fault, which the next matching request uses.
TEST_F(FaultsTest, TheControlApiWorksOverHttp) {
  Fetched added = client_.Send("POST", Url("/_fake/faults"),
                               R"({"path":"/v3/","kind":"status","status":429,"times":1})");
  EXPECT_EQ(added.status, 200);
  EXPECT_EQ(GetPolygon(client_, Url(kTickers)).status, 429);

  client_.Send("POST", Url("/_fake/faults"),
               R"({"path":"/v3/","kind":"html_status","status":503,"retry_after":5})");
  Fetched html = GetPolygon(client_, Url(kTickers));
  EXPECT_EQ(html.status, 503);
  EXPECT_EQ(html.content_type, "text/html");
  EXPECT_EQ(html.Header("retry-after"), "5");
  client_.Send("POST", Url("/_fake/faults"),
               R"({"path":"/v3/","kind":"status","status":429,"retry_after":5})");
  EXPECT_EQ(GetPolygon(client_, Url(kTickers)).Header("retry-after"), "5");

  // The av_daily_limit answer quotes the apikey of the request it answers, here K-1.
  client_.Send("POST", Url("/_fake/faults"), R"({"path":"/query","kind":"av_daily_limit"})");
  EXPECT_NE(client_.Get(Url("/query?function=LISTING_STATUS&apikey=K-1")).body.find("as K-1 and"),
            std::string::npos);

  // DELETE removes every fault, including this times-0 one, so the next two LISTING_STATUS
  // requests get the normal CSV starting with "symbol,".
  client_.Send("POST", Url("/_fake/faults"),
               R"({"path":"/query","kind":"av_information","times":0})");
  client_.Send("DELETE", Url("/_fake/faults"), "");
  EXPECT_EQ(client_.Get(Url("/query?function=LISTING_STATUS&apikey=test-av-key")).status, 200);
  EXPECT_TRUE(client_.Get(Url("/query?function=LISTING_STATUS&apikey=test-av-key"))
                  .body.starts_with("symbol,"));

  // Six provider requests were made above: three tickers GETs and three /query GETs. The POSTs,
  // DELETEs and GETs under /_fake are not counted. Entry 0 is the first tickers request.
  Json recorded = Json::parse(client_.Get(Url("/_fake/requests")).body);
  ASSERT_EQ(recorded.size(), 6u);
  EXPECT_EQ(recorded[0]["target"], kTickers);
  EXPECT_EQ(recorded[0]["authorization"], "Bearer test-polygon-key");
  client_.Send("DELETE", Url("/_fake/requests"), "");
  EXPECT_TRUE(Json::parse(client_.Get(Url("/_fake/requests")).body).empty());

  // The POST is rejected with 400 for an unknown kind, a missing path, and a body that is not
  // JSON.
  for (const std::string& bad : {std::string(R"({"path":"/v3/","kind":"explode"})"),
                                 std::string(R"({"kind":"status"})"), std::string("not json")}) {
    EXPECT_EQ(client_.Send("POST", Url("/_fake/faults"), bad).status, 400) << bad;
  }
}

// Set takes a share and a seed; Draw is given a request path and returns a fault or nothing. With
// share 0, the requests counter stays 0; otherwise every draw is counted. The faults counter must
// always equal the number of faults actually drawn.
TEST(FaultStormTest, BreaksItsShareWithEachProvidersOwnFaultsRepeatablyBySeed) {
  auto draws = [](double share, std::uint64_t seed, std::string_view path) {
    FaultStorm storm;
    storm.Set(share, seed);
    std::vector<std::optional<Fault>> drawn;
    for (int i = 0; i < 4000; ++i) drawn.push_back(storm.Draw(path));
    EXPECT_EQ(storm.Counts().requests, share > 0 ? 4000 : 0);
    EXPECT_EQ(storm.Counts().faults, std::count_if(drawn.begin(), drawn.end(),
                                                   [](const auto& f) { return f.has_value(); }));
    return drawn;
  };
  const auto kinds_of = [](const std::vector<std::optional<Fault>>& drawn) {
    std::set<FaultKind> kinds;
    for (const auto& fault : drawn) {
      if (fault) kinds.insert(fault->kind);
    }
    return kinds;
  };
  // The path picks the fault family: aggs paths draw Polygon kinds such as kRepeatNextUrl, /query
  // draws Alpha Vantage kinds, and the listed non-transient kinds are never drawn for either.
  const std::set<FaultKind> polygon = kinds_of(draws(1, 1, "/v2/aggs/ticker/AAPL"));
  const std::set<FaultKind> alpha_vantage = kinds_of(draws(1, 1, "/query"));
  EXPECT_TRUE(polygon.contains(FaultKind::kRepeatNextUrl));
  EXPECT_FALSE(polygon.contains(FaultKind::kAVNote));
  EXPECT_TRUE(alpha_vantage.contains(FaultKind::kAVPerSecondLimit));
  EXPECT_FALSE(alpha_vantage.contains(FaultKind::kRepeatNextUrl));
  for (FaultKind not_transient : {FaultKind::kAVDailyLimitWithKey, FaultKind::kAVInformation,
                                  FaultKind::kAggsEmptyResults, FaultKind::kAVIndentedError}) {
    EXPECT_FALSE(polygon.contains(not_transient) || alpha_vantage.contains(not_transient));
  }

  // With share 0.25 over 4000 draws about 1000 faults are expected; ±150 allows for random spread.
  // A second storm with the same seed must repeat the same sequence, both whether a fault came and
  // which kind.
  const auto quarter = draws(0.25, 9, "/v3/reference/tickers");
  const auto broken = std::count_if(quarter.begin(), quarter.end(), [](auto& f) { return !!f; });
  EXPECT_NEAR(broken, 1000, 150);
  const auto again = draws(0.25, 9, "/v3/reference/tickers");
  for (std::size_t i = 0; i < quarter.size(); ++i) {
    ASSERT_EQ(quarter[i].has_value(), again[i].has_value()) << i;
    if (quarter[i]) {
      EXPECT_EQ(quarter[i]->kind, again[i]->kind) << i;
    }
  }
  EXPECT_EQ(kinds_of(draws(0, 1, "/query")).size(), 0u);
}

// Six requests at share 1 must all fault, and GET /_fake/storm reports those counts as JSON.
TEST_F(FaultsTest, AStormIsSetAndCountedOverHttp) {
  const std::string aggs = "/v2/aggs/ticker/AAPL/range/1/day/2024-01-01/2024-01-10";
  const Json whole = Json::parse(GetPolygon(client_, Url(aggs)).body)["results"];
  EXPECT_EQ(client_.Send("POST", Url("/_fake/storm"), R"({"share":1,"seed":3})").status, 200);
  for (int i = 0; i < 6; ++i) GetPolygon(client_, Url(aggs));
  EXPECT_EQ(Json::parse(client_.Get(Url("/_fake/storm")).body),
            Json::parse(R"({"requests":6,"faults":6})"));

  // After share 0 the aggs answer matches the healthy results again, and the counter then reads 0
  // faults.
  EXPECT_EQ(client_.Send("POST", Url("/_fake/storm"), R"({"share":0})").status, 200);
  EXPECT_EQ(Json::parse(GetPolygon(client_, Url(aggs)).body)["results"], whole);
  EXPECT_EQ(Json::parse(client_.Get(Url("/_fake/storm")).body)["faults"], 0);
  // Each of these is rejected with 400: share above 1, a non-numeric share, a missing share, a
  // negative seed, and a body that is not an object.
  for (const char* bad : {R"({"share":1.5})", R"({"share":"x"})", R"({"seed":1})",
                          R"({"share":0.1,"seed":-1})", "[]"}) {
    EXPECT_EQ(client_.Send("POST", Url("/_fake/storm"), bad).status, 400) << bad;
  }
}

// new_connections comes from CURLINFO_NUM_CONNECTS: 1 when libcurl had to open a connection, and 0
// when it reused the kept-alive one. This holds across Polygon and Alpha Vantage paths on the same
// client.
TEST_F(FaultsTest, ConnectionsAreKeptAlive) {
  Fetched first = GetPolygon(client_, Url(kTickers));
  Fetched second =
      GetPolygon(client_, Url("/v2/aggs/ticker/AAPL/range/1/day/2024-01-01/2024-01-31"));
  Fetched third = client_.Get(Url("/query?function=LISTING_STATUS&apikey=test-av-key"));
  EXPECT_EQ(first.new_connections, 1);
  EXPECT_EQ(second.new_connections, 0);
  EXPECT_EQ(third.new_connections, 0);
  EXPECT_NE(first.content_type, "");
}

// A libcurl easy handle must not be shared between threads, so each thread builds its own client.
// 8 threads × 5 requests must give 40 successes and 40 recorded requests.
TEST_F(FaultsTest, ManyClientsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      HttpTestClient client;
      for (int k = 0; k < 5; ++k) {
        if (GetPolygon(client, Url("/v2/aggs/ticker/MSFT/range/1/hour/2024-03-04/2024-03-08"))
                .status == 200)
          ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
  EXPECT_EQ(fake_->Requests().size(), 40u);
}

}  // namespace
}  // namespace qv::fake::testing
