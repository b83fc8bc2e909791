/*
 * Checks ParseConfig, ParseFetcher and DecodeJSONConfig against JSON configuration texts. The
 * cases cover full files read into JSONConfig, the metadata kind chosen from each fetcher's type
 * and provider, edge cases that must be accepted, and inputs that must fail with an exact message.
 * ParseConfig is the strict path: it rejects unknown top-level and provider keys and repeated
 * type/provider pairs. DecodeJSONConfig lets those through but still checks each fetcher entry.
 * Most cases build their text with configWith, so only the fetchers array, and sometimes one extra
 * member, changes; errorOf turns any result into a string that can be compared.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/json_node.h"

namespace qv::config {
namespace {

// A configuration text with the given fetchers array and extra top-level members.
std::string configWith(const std::string& fetchers, const std::string& extra = "") {
  // The extra text goes in just before the fetchers key, so it must carry its own trailing comma,
  // as in "extra":1, while the fixed members give every case a version, port, log level and one
  // polygon provider.
  return R"({"version":"1","http_port":3055,"log_level":"info",)"
         R"("providers":[{"id":"polygon","apiKey":"k","plan":"free"}],)" +
         extra + R"("fetchers":)" + fetchers + "}";
}

// A success maps to the text "<ok>", so a case that should fail but parses shows up as a plain
// string mismatch instead of a read of an absent error.
std::string errorOf(const base::Result<JSONConfig>& result) {
  return result.ok() ? "<ok>" : result.error().Message();
}

TEST(ParseConfigTest, ReadsEveryMemberOfAFullFile) {
  // The stockbars duration 2592000000 ms is 30 × 24 × 3600 × 1000, which is why it is compared
  // with 24 * 30 hours below; maxItems -1 in the options entry is read as it stands.
  auto config = ParseConfig(R"({
    "version": "2.1", "http_port": 3055, "log_level": "Debug",
    "static_deliver_path": "static", "documentation_website": "https://example.com/?a=1&b=2",
    "providers": [{"id": "polygon", "apiKey": "pk", "plan": "premium"},
                  {"id": "alphavantage", "apiKey": "ak", "plan": "free"}],
    "fetchers": [
      {"type": "tickerslist", "provider_id": "polygon", "indexes": [["ticker"], ["name", "ticker"]],
       "should_keep_updated": true, "metadata": {"specific_tickers": [], "maxItems": 1000}},
      {"type": "stockbars", "provider_id": "polygon", "indexes": [],
       "should_keep_updated": false, "metadata": {"interval": "1Sec", "duration": 2592000000}},
      {"type": "optionslist", "provider_id": "polygon", "should_keep_updated": true,
       "metadata": {"only_underlyings": ["AAPL"], "contract_types": ["call"],
                    "include_expired": true, "as_of": "2025-01-02", "maxItems": -1}}
    ]})");
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ(config->Version, "2.1");
  EXPECT_EQ(config->HTTPPort, 3055);
  EXPECT_EQ(config->LogLevel, "Debug");
  EXPECT_EQ(config->StaticPath, "static");
  EXPECT_EQ(config->DocWebsite, "https://example.com/?a=1&b=2");
  ASSERT_EQ(config->Providers.size(), 2u);
  EXPECT_EQ(config->Providers[1], (JSONProvider{"alphavantage", "ak", "free"}));
  ASSERT_EQ(config->Fetchers.size(), 3u);

  const JSONFetcher& tickers = config->Fetchers[0];
  EXPECT_EQ(tickers.Indexes, (std::vector<IndexColumns>{{"ticker"}, {"name", "ticker"}}));
  EXPECT_TRUE(tickers.ShouldKeepUpdated);
  // std::get throws when the variant holds another alternative, so each of these lines also checks
  // which metadata kind the fetcher type selected.
  const auto& list = std::get<JSONTickersListFetcherPG>(tickers.Metadata);
  EXPECT_EQ(list.SpecificTickers, std::vector<std::string>{});
  EXPECT_EQ(list.MaxItems, 1000);

  const JSONFetcher& bars = config->Fetchers[1];
  EXPECT_FALSE(bars.ShouldKeepUpdated);
  const auto& bar_meta = std::get<JSONStockBarsFetcherPG>(bars.Metadata);
  EXPECT_EQ(bar_meta.Interval, "1Sec");
  EXPECT_EQ(bar_meta.Duration.Duration(), std::chrono::hours(24 * 30));

  const auto& options = std::get<JSONOptionsListFetcherPG>(config->Fetchers[2].Metadata);
  EXPECT_EQ(options.OnlyUnderlyings, std::vector<std::string>{"AAPL"});
  // only_contracts does not appear in the file, so the optional stays empty instead of holding an
  // empty list.
  EXPECT_EQ(options.OnlyContracts, std::nullopt);
  EXPECT_EQ(options.ContractTypes, std::vector<std::string>{"call"});
  EXPECT_TRUE(options.IncludeExpired);
  EXPECT_EQ(options.AsOf, "2025-01-02");
  EXPECT_EQ(options.MaxItems, -1);
}

TEST(ParseConfigTest, ChoosesTheMetadataKindByTypeAndProvider) {
  struct Case {
    std::string type;
    std::string provider;
    std::string_view kind;
  };
  // Every type except stockbars is listed only with polygon; stockbars has separate polygon and
  // Alpha Vantage kinds, and a provider other than polygon, such as finnhub, gets the Alpha
  // Vantage one.
  const Case cases[] = {
      {"tickerslist", "polygon", "JSONTickersListFetcherPG"},
      {"tickerslist", "alphavantage", "JSONTickersListFetcherAV"},
      {"stockbars", "polygon", "JSONStockBarsFetcherPG"},
      {"stockbars", "alphavantage", "JSONStockBarsFetcherAV"},
      // Read as Alpha Vantage here; the controller refuses the provider later.
      {"stockbars", "finnhub", "JSONStockBarsFetcherAV"},
      {"optionslist", "polygon", "JSONOptionsListFetcherPG"},
      {"optionbars", "polygon", "JSONOptionBarsFetcherPG"},
      {"indiceslist", "polygon", "JSONIndicesListFetcherPG"},
      {"indicesbars", "polygon", "JSONIndicesBarsFetcherPG"},
      {"cryptopairs", "polygon", "JSONCryptoPairsListFetcherPG"},
      {"cryptobars", "polygon", "JSONCryptoBarsFetcherPG"},
      {"forexpairs", "polygon", "JSONForexPairsListFetcherPG"},
      {"forexbars", "polygon", "JSONForexBarsFetcherPG"},
      {"futureslist", "polygon", "JSONFuturesListFetcherPG"},
  };
  for (const Case& c : cases) {
    // The metadata is an empty object, so each kind is built from defaults and only the
    // type/provider pair decides which alternative is held.
    auto fetcher = ParseFetcher(R"({"type":")" + c.type + R"(","provider_id":")" + c.provider +
                                R"(","should_keep_updated":true,"metadata":{}})");
    ASSERT_TRUE(fetcher.ok()) << c.type << "/" << c.provider << ": " << fetcher.error().Message();
    EXPECT_EQ(MetadataKindName(fetcher->Metadata), c.kind) << c.type << "/" << c.provider;
  }
}

TEST(ParseConfigTest, AcceptsTheseEdgeCases) {
  struct Case {
    std::string name;
    std::string text;
    std::function<void(const JSONConfig&)> check;
  };
  const Case cases[] = {
      {"should_keep_updated written as false",
       configWith(
           R"([{"type":"tickerslist","provider_id":"polygon","should_keep_updated":false,"metadata":{}}])"),
       [](const JSONConfig& c) { EXPECT_FALSE(c.Fetchers[0].ShouldKeepUpdated); }},
      {"metadata null leaves every field empty",
       configWith(
           R"([{"type":"optionslist","provider_id":"polygon","should_keep_updated":true,"metadata":null}])"),
       [](const JSONConfig& c) {
         // A null metadata value reads like an empty object: the result equals a
         // default-constructed JSONOptionsListFetcherPG.
         EXPECT_EQ(std::get<JSONOptionsListFetcherPG>(c.Fetchers[0].Metadata),
                   JSONOptionsListFetcherPG{});
       }},
      {"interval absent stays empty and duration 0 is accepted",
       configWith(
           R"([{"type":"cryptobars","provider_id":"polygon","should_keep_updated":true,"metadata":{"duration":0}}])"),
       [](const JSONConfig& c) {
         const auto& meta = std::get<JSONCryptoBarsFetcherPG>(c.Fetchers[0].Metadata);
         EXPECT_EQ(meta.Interval, "");
         // Zero passes here, while -1 and -5 fail further down in this file.
         EXPECT_EQ(meta.Duration.Millis(), 0);
       }},
      {"unknown keys in fetcher and metadata objects are ignored",
       configWith(
           R"([{"type":"forexpairs","provider_id":"polygon","enabled":true,"should_keep_updated":true,)"
           R"("metadata":{"maxItems":5,"colour":"red"}}])"),
       [](const JSONConfig& c) {
         EXPECT_EQ(std::get<JSONForexPairsListFetcherPG>(c.Fetchers[0].Metadata).MaxItems, 5);
       }},
      {"same type with two providers gives two source IDs",
       configWith(
           R"([{"type":"stockbars","provider_id":"polygon","should_keep_updated":true,"metadata":{}},)"
           R"({"type":"stockbars","provider_id":"alphavantage","should_keep_updated":true,"metadata":{}}])"),
       [](const JSONConfig& c) {
         // The source ID is the type followed directly by the provider ID with no separator, so
         // the two entries stay distinct.
         EXPECT_EQ(GetSourceID(c.Fetchers[0]), "stockbarspolygon");
         EXPECT_EQ(GetSourceID(c.Fetchers[1]), "stockbarsalphavantage");
       }},
      {"keys match ignoring letter case; a later key for the same field wins",
       R"({"VERSION":"a","Http_Port":8080,"version":"b","Providers":[{"ID":"polygon","APIKEY":"k"}],"fetchers":null})",
       [](const JSONConfig& c) {
         // Keys compare without regard to case, so "VERSION" and "version" name one field and the
         // later "b" replaces "a"; the provider's absent plan becomes an empty string, and
         // fetchers null gives an empty list.
         EXPECT_EQ(c.Version, "b");
         EXPECT_EQ(c.HTTPPort, 8080);
         EXPECT_EQ(c.Providers[0], (JSONProvider{"polygon", "k", ""}));
         EXPECT_TRUE(c.Fetchers.empty());
       }},
      {"whatever follows the first JSON value is not read",
       R"({"version":"x"} {"unknown": garbage)",
       [](const JSONConfig& c) { EXPECT_EQ(c.Version, "x"); }},
      {"absent, null and empty lists stay apart",
       configWith(
           R"([{"type":"stockbars","provider_id":"alphavantage","should_keep_updated":true,)"
           R"("metadata":{"exchanges":null}},)"
           R"({"type":"tickerslist","provider_id":"polygon","should_keep_updated":true,"metadata":{"specific_tickers":[]}},)"
           R"({"type":"indiceslist","provider_id":"polygon","should_keep_updated":true,"metadata":{}}])"),
       [](const JSONConfig& c) {
         // exchanges null and an absent specific_tickers both give nullopt; only the written []
         // gives a present empty vector.
         EXPECT_EQ(std::get<JSONStockBarsFetcherAV>(c.Fetchers[0].Metadata).Exchanges,
                   std::nullopt);
         EXPECT_EQ(std::get<JSONTickersListFetcherPG>(c.Fetchers[1].Metadata).SpecificTickers,
                   std::vector<std::string>{});
         EXPECT_EQ(std::get<JSONIndicesListFetcherPG>(c.Fetchers[2].Metadata).SpecificTickers,
                   std::nullopt);
       }},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE labels any failure inside check with the case name, since the lambdas' own
    // expectations do not say which case ran.
    SCOPED_TRACE(c.name);
    auto config = ParseConfig(c.text);
    ASSERT_TRUE(config.ok()) << config.error().Message();
    c.check(*config);
  }
}

TEST(ParseConfigTest, RejectsWithTheseMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  // bars is a fetcher object cut off after "metadata":, so each case appends its own metadata
  // value and the closing brace.
  const std::string bars =
      R"({"type":"stockbars","provider_id":"polygon","should_keep_updated":true,"metadata":)";
  // Messages from metadata readers carry the prefix "metadata (type): ". An absent metadata member
  // fails with end of input, while null passes: in the duplicate case the second entry has
  // metadata null and the failure is the repeated pair. Type names match case-sensitively. An
  // empty provider_id is refused for polygon-only types just as alphavantage is. The bound of
  // 9223372036854 ms equals INT64_MAX nanoseconds in whole milliseconds. A null fetcher reads as
  // an empty object. In the indexes cases should_keep_updated is also missing, yet the type error
  // is the one reported.
  const Case cases[] = {
      {configWith(R"([{"type":"tickerslist","provider_id":"polygon","metadata":{}}])"),
       "missing required field: should_keep_updated"},
      // The key must be written exactly; another letter case reads the value but not the presence.
      {configWith(
           R"([{"type":"tickerslist","provider_id":"polygon","Should_Keep_Updated":false,"metadata":{}}])"),
       "missing required field: should_keep_updated"},
      {configWith(R"([{"type":"stockbars","provider_id":"polygon","should_keep_updated":true}])"),
       "metadata (stockbars): unexpected end of JSON input"},
      {configWith(
           R"([{"type":"cryptobars","provider_id":"alphavantage","should_keep_updated":true,"metadata":{}}])"),
       R"(cryptobars not supported for provider "alphavantage")"},
      {configWith(
           R"([{"type":"futureslist","provider_id":"","should_keep_updated":true,"metadata":{}}])"),
       R"(futureslist not supported for provider "")"},
      {configWith(
           R"([{"type":"StockBars","provider_id":"polygon","should_keep_updated":true,"metadata":{}}])"),
       R"(unknown fetcher.type "StockBars")"},
      {configWith("[" + bars + R"({"interval":"1sec"}}])"),
       R"(metadata (stockbars): invalid interval resolution "1sec")"},
      {configWith("[" + bars + R"({"interval":1}}])"),
       R"(metadata (stockbars): field "interval": expected a string, got number)"},
      {configWith("[" + bars + R"({"duration":-1}}])"),
       "metadata (stockbars): duration must be positive"},
      {configWith("[" + bars + R"({"duration":1.5}}])"),
       R"(metadata (stockbars): field "duration": expected an integer (64-bit), got number)"},
      {configWith("[" + bars + R"({"duration":9223372036855}}])"),
       "metadata (stockbars): duration 9223372036855 ms is out of range (at most 9223372036854 "
       "ms)"},
      {configWith("[" + bars + R"(5}])"),
       R"(metadata (stockbars): field "metadata": expected an object, got number)"},
      {configWith("[" + bars + "{}}," + bars + "null}]"),
       R"(duplicate fetcher: type="stockbars" provider_id="polygon")"},
      {configWith("[]", R"("extra":1,)"), R"(unknown field "extra")"},
      {R"({"providers":[{"id":"polygon","secret":"x"}]})",
       R"(unknown field "secret" in providers[0])"},
      {R"({"http_port":"3055"})", R"(field "http_port": expected an integer (64-bit), got string)"},
      {R"({"http_port":3055.0})", R"(field "http_port": expected an integer (64-bit), got number)"},
      {R"({"fetchers":[{"type":"stockbars","indexes":"ticker"}]})",
       R"(field "indexes": expected an array of arrays, got string)"},
      {R"({"fetchers":[{"type":"stockbars","indexes":[["a",1]]}]})",
       R"(field "indexes": expected an array of strings, got number)"},
      {R"({"fetchers":[null]})", "missing required field: should_keep_updated"},
      {R"([1,2])", R"x(field "(root)": expected an object, got array)x"},
      {R"({"version":"1",)", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    // Each case compares the whole message, so a change to the wording or to which check runs
    // first shows up here.
    EXPECT_EQ(errorOf(ParseConfig(c.text)), c.message) << c.text;
  }
}

TEST(DecodeJSONConfigTest, IgnoresUnknownTopLevelAndProviderKeysAndDuplicates) {
  const std::string fetcher =
      R"({"type":"stockbars","provider_id":"polygon","should_keep_updated":true,"metadata":{}})";
  const std::string text = R"({"gui_state":{"tab":2},"providers":[{"id":"polygon","label":"P"}],)"
                           R"("fetchers":[)" +
                           fetcher + "," + fetcher + "]}";
  // Unlike ParseConfig, this accepts the unknown gui_state and label keys and keeps both identical
  // stockbars/polygon entries.
  auto config = DecodeJSONConfig(text);
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ(config->Providers[0].ID, "polygon");
  EXPECT_EQ(config->Fetchers.size(), 2u);

  // Fetcher entries are checked exactly as in the file, also inside a message envelope.
  auto envelope = ParseFirstJsonValue(
      R"({"type":"config:full","payload":{"fetchers":[{"type":"tickerslist","provider_id":"polygon",)"
      R"("metadata":{}}]},"note":"should_keep_updated"})");
  ASSERT_TRUE(envelope.ok());
  // members[1] is the payload object. The note's value spells should_keep_updated, so the failure
  // shows that the check looks at the fetcher's keys and does not search the text.
  auto bad = DecodeJSONConfig(envelope->members[1].value);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "missing required field: should_keep_updated");
}

TEST(ParseConfigTest, KeepsTheReaderErrorAsTheCause) {
  auto config = ParseConfig(configWith(
      R"([{"type":"stockbars","provider_id":"polygon","should_keep_updated":true,"metadata":{"duration":-5}}])"));
  ASSERT_FALSE(config.ok());
  // The outer message carries the "metadata (stockbars): " prefix, while the cause holds the
  // reader's message without it.
  ASSERT_TRUE(config.error().Cause().has_value());
  EXPECT_EQ(config.error().Cause()->Message(), "duration must be positive");
}

}  // namespace
}  // namespace qv::config
