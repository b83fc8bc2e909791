#pragma once

// The configuration model: what quorvane-config.json holds, read strictly and saved atomically.
// Everything here is plain data; the operations keep no state and may run on any thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace qv::config {

struct JsonNode;  // config/json_node.h

// String enumerations. The file may carry values outside the known sets; each user checks the
// values it depends on, so they stay plain strings.
using FetcherTypeEnum = std::string;
using ProviderTypeEnum = std::string;
using ProviderPlanEnum = std::string;
using IntervalResolutionEnum = std::string;
using ContractTypeEnum = std::string;

// FetcherTypeEnum values.
inline constexpr std::string_view kTypeTickersList = "tickerslist";
inline constexpr std::string_view kTypeStockBars = "stockbars";
inline constexpr std::string_view kTypeOptionsList = "optionslist";
inline constexpr std::string_view kTypeOptionBars = "optionbars";
inline constexpr std::string_view kTypeIndicesList = "indiceslist";
inline constexpr std::string_view kTypeIndicesBars = "indicesbars";
inline constexpr std::string_view kTypeCryptoPairs = "cryptopairs";
inline constexpr std::string_view kTypeCryptoBars = "cryptobars";
inline constexpr std::string_view kTypeForexPairs = "forexpairs";
inline constexpr std::string_view kTypeForexBars = "forexbars";
inline constexpr std::string_view kTypeFuturesList = "futureslist";

// ProviderTypeEnum values. Only polygon and alphavantage have an implementation.
inline constexpr std::string_view kProviderPolygon = "polygon";
inline constexpr std::string_view kProviderAlphaVantage = "alphavantage";
inline constexpr std::array<std::string_view, 5> AllowedProviders = {
    "polygon", "alphavantage", "marketstack", "finnhub", "quorvane"};

// ProviderPlanEnum values in use.
inline constexpr std::string_view kPlanFree = "free";
inline constexpr std::string_view kPlanPremium = "premium";

// IntervalResolutionEnum values, compared exactly (letter case included).
inline constexpr std::array<std::string_view, 8> AllowedResolutions = {
    "1Sec", "1Min", "5Min", "30Min", "1Hour", "1Day", "7Day", "1Month"};
bool IsAllowedResolution(std::string_view resolution);

// ContractTypeEnum values in use.
inline constexpr std::string_view kContractCall = "call";
inline constexpr std::string_view kContractPut = "put";

// A duration written in the file as whole milliseconds and held at nanosecond precision.
// Writing it back truncates to whole milliseconds.
class DurationMS {
 public:
  constexpr DurationMS() = default;
  constexpr explicit DurationMS(std::chrono::nanoseconds duration) : duration_(duration) {}
  static constexpr DurationMS FromMillis(int64_t millis) {
    return DurationMS(std::chrono::milliseconds(millis));
  }

  constexpr std::chrono::nanoseconds Duration() const { return duration_; }
  // Whole milliseconds, truncated toward zero: the value the file carries.
  constexpr int64_t Millis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration_).count();
  }

  constexpr bool operator==(const DurationMS&) const = default;

 private:
  std::chrono::nanoseconds duration_{0};
};

// The time window a bar fetcher wants: its resolution and the start of its history.
struct TimeBoundFetcherMeta {
  IntervalResolutionEnum Resolution;
  int64_t FromMillis = 0;  // Unix milliseconds

  bool operator==(const TimeBoundFetcherMeta&) const = default;
};

// One time-bound fetch call: a symbol and a window of Unix milliseconds.
struct TimeBoundOptions {
  std::string Specifier;
  IntervalResolutionEnum Resolution;
  int64_t FromMillis = 0;
  int64_t ToMillis = 0;

  bool operator==(const TimeBoundOptions&) const = default;
};

// Settings shared by every bar kind: "interval" and "duration".
struct TimeBoundMeta {
  // Empty when the file had no "interval" (or null): the reader accepts no other empty value, so
  // the writers leave the key out again and the fetch reports the missing resolution.
  IntervalResolutionEnum Interval;
  DurationMS Duration;

  // Resolution = Interval; FromMillis = now - Duration, both in whole milliseconds. The first
  // form reads the system clock on every call, so the window slides with time.
  TimeBoundFetcherMeta GetTimeBoundMeta() const;
  TimeBoundFetcherMeta GetTimeBoundMeta(int64_t now_millis) const;

  bool operator==(const TimeBoundMeta&) const = default;
};

// Lists that were absent or null in the file stay std::nullopt: they are written back as null,
// an empty list as []. Both mean "no restriction" to the fetchers.
using OptionalStringList = std::optional<std::vector<std::string>>;

// Reference-list kinds: "specific_tickers", "maxItems" (0 or less: no limit).
struct TickersListMeta {
  OptionalStringList SpecificTickers;
  int64_t MaxItems = 0;

  bool operator==(const TickersListMeta&) const = default;
};

struct JSONTickersListFetcherPG : TickersListMeta {};
struct JSONTickersListFetcherAV : TickersListMeta {};
struct JSONIndicesListFetcherPG : TickersListMeta {};
struct JSONCryptoPairsListFetcherPG : TickersListMeta {};
struct JSONForexPairsListFetcherPG : TickersListMeta {};
struct JSONFuturesListFetcherPG : TickersListMeta {};

// Bar kinds: "interval", "duration".
struct JSONStockBarsFetcherPG : TimeBoundMeta {};
struct JSONOptionBarsFetcherPG : TimeBoundMeta {};
struct JSONIndicesBarsFetcherPG : TimeBoundMeta {};
struct JSONCryptoBarsFetcherPG : TimeBoundMeta {};
struct JSONForexBarsFetcherPG : TimeBoundMeta {};

// Alpha Vantage stock bars also carry "exchanges" (stored and hashed, not used for fetching).
struct JSONStockBarsFetcherAV : TimeBoundMeta {
  OptionalStringList Exchanges;

  bool operator==(const JSONStockBarsFetcherAV&) const = default;
};

// Option contracts list.
struct JSONOptionsListFetcherPG {
  OptionalStringList OnlyUnderlyings;
  OptionalStringList OnlyContracts;
  std::optional<std::vector<ContractTypeEnum>> ContractTypes;
  bool IncludeExpired = false;
  std::string AsOf;
  int64_t MaxItems = 0;

  bool operator==(const JSONOptionsListFetcherPG&) const = default;
};

// The closed family of metadata kinds. std::monostate: no metadata (a fetcher built in code
// before its metadata is set); the reader always stores one of the thirteen kinds.
using FetcherMetadata =
    std::variant<std::monostate, JSONTickersListFetcherPG, JSONTickersListFetcherAV,
                 JSONStockBarsFetcherPG, JSONStockBarsFetcherAV, JSONOptionsListFetcherPG,
                 JSONOptionBarsFetcherPG, JSONIndicesListFetcherPG, JSONIndicesBarsFetcherPG,
                 JSONCryptoPairsListFetcherPG, JSONCryptoBarsFetcherPG, JSONForexPairsListFetcherPG,
                 JSONForexBarsFetcherPG, JSONFuturesListFetcherPG>;

// The time-bound settings of a bar kind, or nullptr when the metadata is of another kind.
// The pointer refers into `metadata` and lives as long as it does.
const TimeBoundMeta* AsTimeBoundMeta(const FetcherMetadata& metadata);

// GetTimeBoundMeta of a bar kind; std::nullopt for the other kinds.
std::optional<TimeBoundFetcherMeta> GetTimeBoundMeta(const FetcherMetadata& metadata);
std::optional<TimeBoundFetcherMeta> GetTimeBoundMeta(const FetcherMetadata& metadata,
                                                     int64_t now_millis);

// An empty metadata value of the kind that (type, provider) selects: "tickerslist" and
// "stockbars" take the PG kind for "polygon" and the AV kind for any other provider; the other
// types are polygon-only ("<type> not supported for provider %q"); any other type fails with
// "unknown fetcher.type %q". Comparisons are exact.
base::Result<FetcherMetadata> NewMetadataFor(std::string_view type, std::string_view provider);

// The metadata kind's own name ("JSONStockBarsFetcherPG"), for messages; "none" for monostate.
std::string_view MetadataKindName(const FetcherMetadata& metadata);

// One column list per index, columns in order.
using IndexColumns = std::vector<std::string>;

struct JSONProvider {
  ProviderTypeEnum ID;    // "id"
  std::string APIKey;     // "apiKey"
  ProviderPlanEnum Plan;  // "plan"

  bool operator==(const JSONProvider&) const = default;
};

struct JSONFetcher {
  FetcherTypeEnum Type;         // "type"
  ProviderTypeEnum ProviderID;  // "provider_id"
  // "indexes": absent or null in the file reads as no indexes and is written back as [].
  std::vector<IndexColumns> Indexes;
  bool ShouldKeepUpdated = false;  // "should_keep_updated"
  FetcherMetadata Metadata;        // "metadata"
  // Set by the reader when the entry carried "metadata": null. Metadata then holds its kind's
  // zero value, and the file form writes null again for as long as it still does.
  bool MetadataNull = false;

  bool operator==(const JSONFetcher&) const = default;
};

struct JSONConfig {
  std::string Version;                  // "version"
  int64_t HTTPPort = 0;                 // "http_port"
  std::string LogLevel;                 // "log_level"
  std::string StaticPath;               // "static_deliver_path"
  std::string DocWebsite;               // "documentation_website"
  std::vector<JSONProvider> Providers;  // "providers"
  std::vector<JSONFetcher> Fetchers;    // "fetchers", in file order

  bool operator==(const JSONConfig&) const = default;
};

// A fetcher's identity everywhere in the system: its type immediately followed by its provider
// identifier ("stockbarspolygon").
std::string GetSourceID(const JSONFetcher& fetcher);

// A copy of the first fetcher, in file order, whose source ID equals `source_id`; otherwise
// "fetcher with sourceID %q not found".
base::Result<JSONFetcher> GetFetcherBySourceID(const JSONConfig& config,
                                               std::string_view source_id);

// Reads a configuration file's text: the first JSON value only (anything after it is not read),
// unknown top-level and provider keys rejected, keys matched ignoring letter case with an exact
// match preferred, and no two fetchers with the same type and provider. Nothing else is validated.
base::Result<JSONConfig> ParseConfig(std::string_view text);

// Reads a configuration received from the GUI: like ParseConfig, but unknown top-level and
// provider keys are ignored and duplicate fetchers are not checked. Fetcher entries are checked
// exactly as in the file.
base::Result<JSONConfig> DecodeJSONConfig(std::string_view text);
// The same for a value already parsed, such as the payload of a message envelope.
base::Result<JSONConfig> DecodeJSONConfig(const JsonNode& value);

// Reads one fetcher object from its JSON text (the reader every configuration read uses).
base::Result<JSONFetcher> ParseFetcher(std::string_view text);
// Reads the "metadata" object of a fetcher of `type` and `provider` from its JSON text, such as
// CanonicalMetadataText wrote it.
base::Result<FetcherMetadata> ParseMetadata(std::string_view type, std::string_view provider,
                                            std::string_view text);

// Opens and parses the file: "failed to open config file %q: %w" or
// "failed to parse config file %q: %w". A file that its group or others may access is made
// accessible to its owner only (it holds the API keys), when the process may change it.
base::Result<JSONConfig> LoadJSONConfig(const std::string& path);

// Serialises with two-space indentation, re-checks the bytes with ParseConfig and replaces the
// file atomically (temporary file in the same directory, fsync, rename, fsync of the directory).
// The saved file is readable and writable by its owner only. A failure up to the rename leaves
// the previous file intact; "failed to sync directory %q: %w" comes after the new file has
// taken its name but before that is durable.
base::Result<void> SaveJSONConfig(const std::string& path, const JSONConfig& config);

// The configuration as indented text (the file format) and as compact JSON (for messages). The
// file form writes back a metadata that was read as null as null; messages always carry the
// metadata object, so that its receiver finds every field of the kind.
std::string MarshalConfigIndent(const JSONConfig& config);
std::string MarshalConfigCompact(const JSONConfig& config);

// The metadata's canonical text: compact JSON, keys in their written order, "duration" in
// milliseconds, absent lists as null and empty ones as [], no "interval" when it is empty.
// Byte-stable: two metadata values with the same text count as the same fetcher configuration.
// "null" for std::monostate.
std::string CanonicalMetadataText(const FetcherMetadata& metadata);

}  // namespace qv::config
