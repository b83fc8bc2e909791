/*
 * Tests the helpers that work on a JSONConfig: the time window a bar fetcher derives from a clock
 * value, which metadata kinds count as time-bound, lookup of a fetcher by source ID, the canonical
 * metadata text that tells configurations apart, and compact marshalling that ParseConfig reads
 * back unchanged. The configurations are built in code, and fetcher supplies a default entry.
 */
#include "config/config.h"

#include <gtest/gtest.h>

namespace qv::config {
namespace {

// Indexes start empty and ShouldKeepUpdated is true, so a test only sets what it compares.
JSONFetcher fetcher(std::string type, std::string provider, FetcherMetadata metadata = {}) {
  return JSONFetcher{std::move(type), std::move(provider), {}, true, std::move(metadata)};
}

TEST(GetTimeBoundMetaTest, StartsTheWindowDurationBeforeNow) {
  JSONStockBarsFetcherPG bars;
  bars.Interval = "1Day";
  bars.Duration = DurationMS::FromMillis(24 * 60 * 60 * 1000);
  // FromMillis is the clock value minus the duration: 1,700,000,000,000 − 86,400,000 =
  // 1,699,913,600,000, and the interval is copied across.
  const TimeBoundFetcherMeta meta = bars.GetTimeBoundMeta(1'700'000'000'000);
  EXPECT_EQ(meta, (TimeBoundFetcherMeta{"1Day", 1'699'913'600'000}));

  // The duration counts in whole milliseconds.
  bars.Duration = DurationMS(std::chrono::microseconds(1999));
  // 1999 µs counts as 1 ms, so the window starts at 10,000 − 1 = 9,999.
  EXPECT_EQ(bars.GetTimeBoundMeta(10'000).FromMillis, 9'999);
}

TEST(GetTimeBoundMetaTest, OnlyTheSixBarKindsAreTimeBound) {
  const FetcherMetadata bar_kinds[] = {JSONStockBarsFetcherPG{},  JSONStockBarsFetcherAV{},
                                       JSONOptionBarsFetcherPG{}, JSONIndicesBarsFetcherPG{},
                                       JSONCryptoBarsFetcherPG{}, JSONForexBarsFetcherPG{}};
  for (const FetcherMetadata& metadata : bar_kinds) {
    // AsTimeBoundMeta gives a non-null pointer for each bar kind even when its fields are left at
    // their defaults.
    EXPECT_NE(AsTimeBoundMeta(metadata), nullptr) << MetadataKindName(metadata);
  }
  const FetcherMetadata other_kinds[] = {
      std::monostate{},           JSONTickersListFetcherPG{}, JSONTickersListFetcherAV{},
      JSONOptionsListFetcherPG{}, JSONFuturesListFetcherPG{}, JSONCryptoPairsListFetcherPG{}};
  for (const FetcherMetadata& metadata : other_kinds) {
    EXPECT_EQ(AsTimeBoundMeta(metadata), nullptr) << MetadataKindName(metadata);
    EXPECT_EQ(GetTimeBoundMeta(metadata, 0), std::nullopt);
  }

  JSONStockBarsFetcherAV av;
  av.Interval = "1Min";
  av.Duration = DurationMS::FromMillis(60'000);
  // Through the variant the Alpha Vantage kind gives 100,000 − 60,000 = 40,000.
  EXPECT_EQ(GetTimeBoundMeta(FetcherMetadata(av), 100'000), (TimeBoundFetcherMeta{"1Min", 40'000}));
}

TEST(GetFetcherBySourceIDTest, ReturnsTheFirstMatchInFileOrder) {
  JSONConfig config;
  config.Fetchers = {fetcher("tickerslist", "polygon"), fetcher("stockbars", "polygon"),
                     fetcher("stockbars", "polygon", JSONStockBarsFetcherPG{{"1Min", {}}})};
  // Entries 1 and 2 share the source ID stockbarspolygon, and only entry 1 is not kept updated, so
  // a false result shows the first match is returned.
  config.Fetchers[1].ShouldKeepUpdated = false;

  auto found = GetFetcherBySourceID(config, "stockbarspolygon");
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->ShouldKeepUpdated);

  // A bare type is not a source ID; the lookup needs the whole type-plus-provider string, not a
  // prefix.
  auto missing = GetFetcherBySourceID(config, "stockbars");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), R"(fetcher with sourceID "stockbars" not found)");
}

TEST(CanonicalMetadataTextTest, IsCompactInWrittenOrderWithNullForAbsentLists) {
  JSONStockBarsFetcherAV av;
  av.Interval = "1Day";
  // 2,592,000,000,999,999 ns truncates to 2,592,000,000 ms, the value in the expected text below.
  av.Duration = DurationMS(std::chrono::nanoseconds(2'592'000'000'999'999));  // truncated
  JSONOptionsListFetcherPG options;
  options.OnlyUnderlyings = std::vector<std::string>{"A&B"};
  options.ContractTypes = std::vector<std::string>{};
  options.AsOf = "2025-01-02";
  options.MaxItems = 10;
  JSONTickersListFetcherPG tickers;
  tickers.SpecificTickers = std::vector<std::string>{"X:BTCUSD", "<b>"};

  struct Case {
    FetcherMetadata metadata;
    std::string text;
  };
  const Case cases[] = {
      {std::monostate{}, "null"},
      {JSONFuturesListFetcherPG{}, R"({"specific_tickers":null,"maxItems":0})"},
      {tickers, R"({"specific_tickers":["X:BTCUSD","\u003cb\u003e"],"maxItems":0})"},
      {JSONCryptoBarsFetcherPG{{"1Sec", DurationMS::FromMillis(1000)}},
       R"({"interval":"1Sec","duration":1000})"},
      {av, R"({"exchanges":null,"interval":"1Day","duration":2592000000})"},
      {options, R"({"only_underlyings":["A\u0026B"],"only_contracts":null,"contract_types":[],)"
                R"("include_expired":false,"as_of":"2025-01-02","maxItems":10})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CanonicalMetadataText(c.metadata), c.text) << MetadataKindName(c.metadata);
  }
}

TEST(CanonicalMetadataTextTest, DependsOnlyOnTheValuesRead) {
  // Spacing, key order, letter case and unknown keys do not change the text.
  auto a = ParseFetcher(R"({"type":"optionslist","provider_id":"polygon","should_keep_updated":true,
      "metadata":{"maxItems":5,"ONLY_CONTRACTS":["O:X"],"note":"ignored","include_expired":false}})");
  auto b =
      ParseFetcher(R"({"type":"optionslist","provider_id":"polygon","should_keep_updated":false,
      "indexes":[["ticker"]],"metadata":{ "only_contracts" : [ "O:X" ] , "maxItems" : 5 }})");
  ASSERT_TRUE(a.ok() && b.ok());
  // b also differs in should_keep_updated and indexes, which lie outside the metadata and so do
  // not enter the text; include_expired false in a is the same as leaving it out.
  EXPECT_EQ(CanonicalMetadataText(a->Metadata), CanonicalMetadataText(b->Metadata));

  // An absent list and an empty one are different configurations.
  auto c = ParseFetcher(R"({"type":"optionslist","provider_id":"polygon","should_keep_updated":true,
      "metadata":{"only_contracts":["O:X"],"maxItems":5,"only_underlyings":[]}})");
  ASSERT_TRUE(c.ok());
  EXPECT_NE(CanonicalMetadataText(a->Metadata), CanonicalMetadataText(c->Metadata));
}

TEST(MarshalConfigTest, CompactFormCarriesEveryMember) {
  JSONConfig config;
  config.Version = "1";
  config.HTTPPort = 3055;
  config.LogLevel = "info";
  config.Providers = {{"polygon", "key", "free"}};
  config.Fetchers = {fetcher("forexbars", "polygon", JSONForexBarsFetcherPG{{"1Hour", {}}})};
  config.Fetchers[0].Indexes = {{"ticker", "timestamp_ms"}};
  EXPECT_EQ(
      MarshalConfigCompact(config),
      R"({"version":"1","http_port":3055,"log_level":"info","static_deliver_path":"",)"
      R"("documentation_website":"","providers":[{"id":"polygon","apiKey":"key","plan":"free"}],)"
      R"("fetchers":[{"type":"forexbars","provider_id":"polygon","indexes":[["ticker","timestamp_ms"]],)"
      R"("should_keep_updated":true,"metadata":{"interval":"1Hour","duration":0}}]})");
  // Every member is written, including empty strings and duration 0, and reading the text back
  // gives a config equal to the original.
  auto back = ParseConfig(MarshalConfigCompact(config));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, config);
}

}  // namespace
}  // namespace qv::config
