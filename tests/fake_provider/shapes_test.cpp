// The fake's payloads against real provider payloads: the same keys with the same JSON types.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fake_test_support.h"

namespace qv::fake::testing {
namespace {

// Every numeric value maps to one name, so a whole number in one payload and a fractional one in
// another count as the same type; other values keep the library's own type name.
std::string typeOf(const Json& value) {
  if (value.is_number()) return "number";  // the provider writes v as 642646396.0 or 224602526
  return value.type_name();
}

// Keys come back sorted and without duplicates, so two objects compare equal as sets whatever
// order their keys are in.
std::set<std::string> keysOf(const Json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

// key -> JSON type over every object of `rows`.
std::map<std::string, std::string> keyTypes(const std::vector<Json>& rows) {
  std::map<std::string, std::string> types;
  for (const Json& row : rows) {
    // A key seen in several rows keeps the type from the last row that has it. Keys missing from
    // some rows still enter from the rows that carry them, so the map covers the union of all
    // keys.
    for (const auto& [key, value] : row.items()) types[key] = typeOf(value);
  }
  return types;
}

std::vector<Json> rowsOf(const Json& page) {
  // Single-item endpoints put one object under "results"; wrapping it as a one-row list lets
  // single answers and lists go through the same checks.
  if (page["results"].is_object()) return {page["results"]};
  return std::vector<Json>(page["results"].begin(), page["results"].end());
}

// One endpoint under test: its real fixture pages, the fake path to ask for, and the key
// allowances that differ per endpoint.
struct ShapeCase {
  std::string name;
  std::vector<std::string> fixtures;  // real pages of the same endpoint
  std::string fake_path;
  std::set<std::string> optional_extra_keys;  // documented row fields the samples happen to lack
  // Keys that every fake row must carry, even where a real row might leave them out.
  std::set<std::string> required_row_keys;
  // Envelope keys the fake may add. Each is dropped from the fake's envelope only when the real
  // envelope lacks it, so a key that both carry is still compared.
  std::set<std::string> optional_extra_top_keys = {};
};

class ShapesTest : public FakeProviderTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(ShapesTest, RowsAndEnvelopeMatchRealPayloads) {
  const ShapeCase& c = GetParam();
  std::vector<Json> real_rows;
  std::set<std::string> real_top;
  for (const std::string& name : c.fixtures) {
    Json page = LoadJson(name);
    for (const Json& row : rowsOf(page)) real_rows.push_back(row);
    // The envelope keys come from the first fixture whose page has any keys; later pages
    // contribute only their rows.
    if (real_top.empty()) real_top = keysOf(page);
  }
  Json fake_page = GetJson(c.fake_path);
  ASSERT_TRUE(fake_page.contains("results"));
  std::vector<Json> fake_rows = rowsOf(fake_page);
  // An empty fake list would pass every per-row check below without testing anything, so at least
  // one row is required.
  ASSERT_FALSE(fake_rows.empty());

  std::set<std::string> fake_top = keysOf(fake_page);
  for (const std::string& key : c.optional_extra_top_keys) {
    if (!real_top.contains(key)) fake_top.erase(key);
  }
  EXPECT_EQ(fake_top, real_top) << fake_page.dump().substr(0, 400);
  // The first fixture alone decides whether results must be a single object or an array.
  EXPECT_EQ(fake_page["results"].is_object(), LoadJson(c.fixtures[0])["results"].is_object());

  std::map<std::string, std::string> real_types = keyTypes(real_rows);
  for (const Json& row : fake_rows) {
    for (const auto& [key, value] : row.items()) {
      // Keys listed as optional extras skip all three checks below, including the null check.
      if (c.optional_extra_keys.contains(key)) continue;
      // ASSERT rather than EXPECT stops here, before real_types[key] would insert an empty type
      // for the unknown key.
      ASSERT_TRUE(real_types.contains(key)) << c.name << ": unexpected key " << key;
      EXPECT_EQ(typeOf(value), real_types[key]) << c.name << ": " << key;
      // A null fails here even when a real row holds a null under that key, which the type check
      // above would accept.
      EXPECT_FALSE(value.is_null()) << c.name << ": optional fields are left out, not null";
    }
    for (const std::string& key : c.required_row_keys) {
      EXPECT_TRUE(row.contains(key)) << c.name << ": missing " << key << " in " << row.dump();
    }
  }
}

// The index case uses only the price and time keys because its real bars lack v, vw and n.
const std::set<std::string> kBarKeys = {"v", "vw", "o", "c", "h", "l", "t", "n"};

INSTANTIATE_TEST_SUITE_P(
    Polygon, ShapesTest,
    ::testing::Values(
        ShapeCase{"stock tickers",
                  {"tickers_stocks_page1_with_next_url.json",
                   "tickers_stocks_page2_last_no_next_url.json"},
                  "/v3/reference/tickers?market=stocks&limit=60",
                  {},
                  {"ticker", "name", "market", "locale", "active", "type", "primary_exchange"}},
        ShapeCase{"option contracts",
                  {"options_contracts_page1_with_next_url.json",
                   "options_contracts_list_example_additional_underlyings.json"},
                  "/v3/reference/options/contracts?limit=200",
                  {"correction"},
                  {"cfi", "contract_type", "exercise_style", "expiration_date", "primary_exchange",
                   "shares_per_contract", "strike_price", "ticker", "underlying_ticker"}},
        ShapeCase{"futures contracts",
                  {"futures_contracts_v1_list_example.json"},
                  "/futures/v1/contracts?limit=3",
                  {},
                  {"active", "date", "days_to_maturity", "first_trade_date", "group_code",
                   "last_trade_date", "max_order_quantity", "min_order_quantity", "name",
                   "product_code", "settlement_date", "settlement_tick_size", "spread_tick_size",
                   "ticker", "trade_tick_size", "trading_venue", "type"}},
        ShapeCase{"stock aggregates",
                  {"aggs_stocks_1day_AAPL_2005-04-01_2005-04-04.json"},
                  "/v2/aggs/ticker/AAPL/range/1/day/2005-04-01/2005-04-04",
                  {},
                  kBarKeys},
        ShapeCase{"crypto aggregates",
                  {"aggs_crypto_1day_example.json"},
                  "/v2/aggs/ticker/X:BTCUSD/range/1/day/2020-06-01/2020-06-02",
                  {},
                  kBarKeys,
                  {"count"}},  // real bodies carry it; this vendor example left it out
        ShapeCase{"index aggregates",
                  {"aggs_indices_1day_example.json"},
                  "/v2/aggs/ticker/I:NDX/range/1/day/2023-03-09/2023-03-10",
                  {},
                  {"o", "c", "h", "l", "t"}}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "stock tickers" becomes
      // "stock_tickers".
      std::string name = info.param.name;
      for (char& ch : name) {
        if (ch == ' ') ch = '_';
      }
      return name;
    });

// Real aggregates fixtures carry their exact bar times: daily bars start at New York midnight
// (04:00Z or 05:00Z with daylight saving), forex bars at UTC midnight.
TEST_F(FakeProviderTest, DailyBarTimesMatchTheProvidersClock) {
  struct Case {
    std::string fixture;
    std::string path;
  };
  // Each case asks for the same ticker and date range as its fixture, so the lists of bar start
  // times must match element by element, in order and in count.
  for (const Case& c : {Case{"aggs_stocks_1day_AAPL_2005-04-01_2005-04-04.json",
                             "/v2/aggs/ticker/AAPL/range/1/day/2005-04-01/2005-04-04"},
                        Case{"aggs_crypto_1day_example.json",
                             "/v2/aggs/ticker/X:BTCUSD/range/1/day/2020-06-01/2020-06-02"},
                        Case{"aggs_forex_1day_example.json",
                             "/v2/aggs/ticker/C:EURUSD/range/1/day/2021-07-22/2021-07-22"}}) {
    std::vector<std::int64_t> real, fake;
    Json real_page = LoadJson(c.fixture);
    Json fake_page = GetJson(c.path);
    for (const Json& bar : real_page["results"]) real.push_back(bar["t"]);
    for (const Json& bar : fake_page["results"]) fake.push_back(bar["t"]);
    // Comparing whole vectors also catches an extra or a missing bar.
    EXPECT_EQ(fake, real) << c.path;
  }
}

TEST_F(FakeProviderTest, SingleOptionContractIsAnObjectShapedLikeTheRealOne) {
  Json list = GetJson("/v3/reference/options/contracts?limit=1");
  // The single lookup uses a ticker that the fake itself lists, so the test does not depend on
  // which contracts the fake holds.
  std::string ticker = list["results"][0]["ticker"];
  Json single = GetJson("/v3/reference/options/contracts/" + ticker);
  Json real = LoadJson("options_contract_single_O_EVRI240119C00002500.json");
  EXPECT_EQ(keysOf(single), keysOf(real));
  ASSERT_TRUE(single["results"].is_object());
  // The single answer must be the very row that the list returned for that ticker, not just a row
  // of the same shape.
  EXPECT_EQ(single["results"], list["results"][0]);
  // An unknown contract answers 404 with the NOT_FOUND status in its body.
  EXPECT_EQ(GetJson("/v3/reference/options/contracts/O:NOPE991231C00001000", 404)["status"],
            "NOT_FOUND");
}

TEST_F(FakeProviderTest, PolygonErrorBodiesMatchTheRealOnes) {
  // request_id differs on every answer, so both sides drop it before the bodies are compared; its
  // length is checked on its own.
  auto without_id = [](Json body) {
    body.erase("request_id");
    return body;
  };
  struct Case {
    std::string fixture;
    Fault fault;
  };
  for (const Case& c :
       {Case{"http429_rate_limited_polygon_host.json", {"/v3/", FaultKind::kStatus, 429}},
        Case{"http403_not_authorized_not_entitled.json", {"/v3/", FaultKind::kStatus, 403}}}) {
    // Each case adds its own fault for paths under /v3/ and then expects the status that fault
    // sets.
    fake_->AddFault(c.fault);
    Json body = GetJson("/v3/reference/tickers", c.fault.status);
    EXPECT_EQ(without_id(body), without_id(LoadJson(c.fixture)));
    EXPECT_EQ(body["request_id"].get<std::string>().size(), 32u);
  }

  // A wrong key and a missing key both give 401 but with different bodies, so each is matched to
  // its own fixture.
  Fetched unknown = GetPolygon(client_, Url("/v3/reference/tickers"), "wrong-key");
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(without_id(Json::parse(unknown.body)),
            without_id(LoadJson("http401_unknown_api_key.json")));

  Fetched missing = client_.Get(Url("/v3/reference/tickers"));
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(without_id(Json::parse(missing.body)),
            without_id(LoadJson("error_api_key_not_provided.json")));

  // A range far in the future is refused with 403 and the plan-timeframe body.
  Json future = GetJson("/v2/aggs/ticker/AAPL/range/1/day/2999-01-01/2999-01-31", 403);
  EXPECT_EQ(without_id(future), without_id(LoadJson("http403_not_authorized_plan_timeframe.json")));
}

TEST_F(FakeProviderTest, AlphaVantageAnswersMatchTheRealOnes) {
  std::string base = "/query?apikey=test-av-key&datatype=csv";
  // With no newline, find returns npos and substr keeps the whole text. Otherwise the cut falls at
  // the '\n', so a CRLF line keeps its '\r'.
  auto first_line = [](const std::string& text) { return text.substr(0, text.find('\n')); };

  // The listing is asked for without datatype, and only its header line is compared with the real
  // file.
  Fetched listing = client_.Get(Url("/query?function=LISTING_STATUS&apikey=test-av-key"));
  std::string real_listing = ReadTestData("listing_status_active_first_rows_crlf.csv");
  EXPECT_EQ(first_line(listing.body), first_line(real_listing));  // CRLF included

  Fetched intraday =
      client_.Get(Url(base + "&function=TIME_SERIES_INTRADAY&symbol=AAPL&interval=15min"));
  // Only header lines are compared, so a fixture of another symbol and interval still serves as
  // the reference for the column names.
  EXPECT_EQ(first_line(intraday.body),
            first_line(ReadTestData("time_series_intraday_15min_TSLA_compact_100rows.csv")));

  struct Case {
    std::string query;
    std::string fixture;
  };
  for (const Case& c :
       {Case{"/query?function=TIME_SERIES_DAILY&symbol=AAPL&apikey=bad&datatype=csv",
             "error_message_invalid_or_missing_apikey.json"},
        Case{"/query?function=TIME_SERIES_DAILY&symbol=AAPL&datatype=csv",
             "error_message_invalid_or_missing_apikey.json"},
        Case{base + "&function=TIME_SERIES_INTRADAY&symbol=NOSUCHSYMBOL&interval=5min",
             "error_message_invalid_api_call_TIME_SERIES_INTRADAY.json"},
        Case{base + "&function=TIME_SERIES_DAILY&symbol=AAPL&outputsize=full",
             "information_outputsize_full_is_premium_TIME_SERIES_DAILY.json"}}) {
    Fetched fetched = client_.Get(Url(c.query));
    // Errors and notices come back as 200 with a JSON body even though the query asked for csv.
    EXPECT_EQ(fetched.status, 200) << c.query;
    EXPECT_EQ(fetched.content_type, "application/json") << c.query;
    EXPECT_EQ(Json::parse(fetched.body), LoadJson(c.fixture)) << c.query;
  }

  // With this fault the daily CSV request gets the rate-limit notice instead of data, again with
  // status 200.
  fake_->AddFault({"/query", FaultKind::kAVInformation});
  Fetched limited = client_.Get(Url(base + "&function=TIME_SERIES_DAILY&symbol=AAPL"));
  EXPECT_EQ(limited.status, 200);
  EXPECT_EQ(Json::parse(limited.body), LoadJson("information_rate_limit_25_per_day.json"));
}

}  // namespace
}  // namespace qv::fake::testing
