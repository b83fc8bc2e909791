// Reading the configuration from JSON text.
//
// Object members are applied in document order, so of two keys that name the same field the
// later one wins. A JSON null leaves a scalar field as it is and empties a list, which keeps
// null and absent lists apart from empty ones.

#include <functional>
#include <set>
#include <span>
#include <utility>

#include "base/text.h"
#include "config/config.h"
#include "config/json_node.h"

namespace qv::config {
namespace {

using Kind = JsonNode::Kind;

// The largest millisecond count whose nanosecond value still fits in int64_t: INT64_MAX (about
// 9.22e18) divided by one million, about 9.22e12 ms.
constexpr int64_t kMaxDurationMillis = INT64_MAX / 1'000'000;

using FieldReader = std::function<base::Result<void>(const JsonNode&)>;

// A key and the closure that reads its value. The closures made below hold references to their
// output fields, so each Field table is built and used inside the function that owns those
// outputs.
struct Field {
  std::string_view key;
  FieldReader read;
};

// ASCII-only case folding: only A to Z are lowered, so every other byte, UTF-8 sequences included,
// must match exactly. Strings of different lengths fail at once.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The field a member key names: the exact match if there is one, else the first match that
// ignores letter case.
const Field* findField(std::span<const Field> fields, std::string_view key) {
  // The first pass prefers an exact match, so a key spelled exactly is never captured by another
  // field that equals it only when case is ignored.
  for (const Field& field : fields) {
    if (field.key == key) return &field;
  }
  // Second pass: "MaxItems" finds no exact key and matches "maxItems" here. A key with no match
  // either way returns nullptr.
  for (const Field& field : fields) {
    if (equalFoldAscii(field.key, key)) return &field;
  }
  return nullptr;
}

// The message names the field, the expected shape and the received node's kind as JsonKindName
// spells it.
base::Error typeError(std::string_view field, std::string_view expected, const JsonNode& got) {
  return base::Errorf("field {}: expected {}, got {}", base::Quote(field), expected,
                      JsonKindName(got.kind));
}

// Builds dotted message paths. An empty prefix (the top level) yields the bare key; "providers[1]"
// and "id" give "providers[1].id".
std::string joinPath(std::string_view prefix, std::string_view key) {
  if (prefix.empty()) return std::string(key);
  return fmt::format("{}.{}", prefix, key);
}

// Applies every member of an object node to its field. `path` names the object in messages
// ("" for the top level). Unknown keys are skipped unless `reject_unknown`.
base::Result<void> readObject(const JsonNode& node, std::span<const Field> fields,
                              bool reject_unknown, std::string_view path) {
  // A null object counts as having no members, so every field keeps its default. For a fetcher's
  // metadata this yields the kind's zero value.
  if (node.kind == Kind::kNull) return {};
  if (node.kind != Kind::kObject) {
    return typeError(path.empty() ? "(root)" : path, "an object", node);
  }
  // Members run in document order, and the first failing reader stops the walk; fields already
  // read stay written in the caller's output.
  for (const JsonMember& member : node.members) {
    const Field* field = findField(fields, member.key);
    if (field == nullptr) {
      if (!reject_unknown) continue;
      if (path.empty()) return base::Errorf("unknown field {}", base::Quote(member.key));
      return base::Errorf("unknown field {} in {}", base::Quote(member.key), path);
    }
    QV_RETURN_IF_ERROR(field->read(member.value));
  }
  return {};
}

// Null leaves `out` untouched, so a null after an earlier value for the same key keeps that value.
// Any non-string kind fails.
FieldReader stringField(std::string path, std::string& out) {
  return [path = std::move(path), &out](const JsonNode& node) -> base::Result<void> {
    if (node.kind == Kind::kNull) return {};
    if (node.kind != Kind::kString) return typeError(path, "a string", node);
    out = node.text;
    return {};
  };
}

FieldReader boolField(std::string path, bool& out) {
  return [path = std::move(path), &out](const JsonNode& node) -> base::Result<void> {
    if (node.kind == Kind::kNull) return {};
    if (node.kind != Kind::kBool) return typeError(path, "a boolean", node);
    out = node.boolean;
    return {};
  };
}

// Whether a node is an integer is decided by JsonNode::AsInt64; any node it cannot turn into an
// int64_t is reported as a type error.
base::Result<int64_t> readInteger(const JsonNode& node, std::string_view path) {
  std::optional<int64_t> value = node.AsInt64();
  if (!value) return typeError(path, "an integer (64-bit)", node);
  return *value;
}

FieldReader intField(std::string path, int64_t& out) {
  return [path = std::move(path), &out](const JsonNode& node) -> base::Result<void> {
    if (node.kind == Kind::kNull) return {};
    auto value = readInteger(node, path);
    if (!value.ok()) return std::move(value).error();
    out = *value;
    return {};
  };
}

// Null elements pass alongside strings and contribute their node text. Any other element kind
// fails the whole list.
base::Result<std::vector<std::string>> readStrings(const JsonNode& node, std::string_view path) {
  if (node.kind != Kind::kArray) return typeError(path, "an array of strings", node);
  std::vector<std::string> values;
  values.reserve(node.elements.size());
  for (const JsonNode& element : node.elements) {
    if (element.kind != Kind::kString && element.kind != Kind::kNull) {
      return typeError(path, "an array of strings", element);
    }
    values.push_back(element.text);
  }
  return values;
}

// Null resets to nullopt, while an array, even [], makes the optional engaged. This keeps null and
// [] apart for writing back.
FieldReader stringListField(std::string path, OptionalStringList& out) {
  return [path = std::move(path), &out](const JsonNode& node) -> base::Result<void> {
    if (node.kind == Kind::kNull) {
      out.reset();
      return {};
    }
    auto values = readStrings(node, path);
    if (!values.ok()) return std::move(values).error();
    out = std::move(values).value();
    return {};
  };
}

// Clears first, so null or a repeated "indexes" key replaces the list rather than appending to it.
// Errors at both levels carry the path "indexes".
FieldReader indexesField(std::vector<IndexColumns>& out) {
  return [&out](const JsonNode& node) -> base::Result<void> {
    out.clear();
    if (node.kind == Kind::kNull) return {};
    if (node.kind != Kind::kArray) return typeError("indexes", "an array of arrays", node);
    for (const JsonNode& element : node.elements) {
      // A null inner entry becomes an index with no columns instead of an error.
      if (element.kind == Kind::kNull) {
        out.emplace_back();
        continue;
      }
      auto columns = readStrings(element, "indexes");
      if (!columns.ok()) return std::move(columns).error();
      out.push_back(std::move(columns).value());
    }
    return {};
  };
}

FieldReader intervalField(IntervalResolutionEnum& out) {
  return [&out](const JsonNode& node) -> base::Result<void> {
    if (node.kind == Kind::kNull) return {};
    if (node.kind != Kind::kString) return typeError("interval", "a string", node);
    // Exact, case-sensitive check against AllowedResolutions, unlike the key lookup: "1min" is
    // refused while "1Min" passes.
    if (!IsAllowedResolution(node.text)) {
      return base::Errorf("invalid interval resolution {}", base::Quote(node.text));
    }
    out = node.text;
    return {};
  };
}

FieldReader durationField(DurationMS& out) {
  return [&out](const JsonNode& node) -> base::Result<void> {
    if (node.kind == Kind::kNull) return {};
    auto millis = readInteger(node, "duration");
    if (!millis.ok()) return std::move(millis).error();
    // Zero passes; only negative counts are refused.
    if (*millis < 0) return base::Error("duration must be positive");
    // Held in nanoseconds: anything longer than about 292 years would wrap around.
    if (*millis > kMaxDurationMillis) {
      return base::Errorf("duration {} ms is out of range (at most {} ms)", *millis,
                          kMaxDurationMillis);
    }
    out = DurationMS::FromMillis(*millis);
    return {};
  };
}

// Metadata readers, one per shape; unknown metadata keys are ignored.
base::Result<void> readMetadataFields(const JsonNode&, std::monostate&) {
  // Monostate has no fields, so any node, even a non-object, is accepted.
  return {};
}

// Shared by the six list kinds through their common base; unknown keys inside metadata are
// skipped.
base::Result<void> readMetadataFields(const JsonNode& node, TickersListMeta& meta) {
  const Field fields[] = {
      {"specific_tickers", stringListField("specific_tickers", meta.SpecificTickers)},
      {"maxItems", intField("maxItems", meta.MaxItems)},
  };
  return readObject(node, fields, /*reject_unknown=*/false, "metadata");
}

base::Result<void> readMetadataFields(const JsonNode& node, TimeBoundMeta& meta) {
  const Field fields[] = {
      {"interval", intervalField(meta.Interval)},
      {"duration", durationField(meta.Duration)},
  };
  return readObject(node, fields, /*reject_unknown=*/false, "metadata");
}

// Overload resolution prefers this exact match over the TimeBoundMeta& overload, so the AV bar
// kind also reads "exchanges".
base::Result<void> readMetadataFields(const JsonNode& node, JSONStockBarsFetcherAV& meta) {
  const Field fields[] = {
      {"exchanges", stringListField("exchanges", meta.Exchanges)},
      {"interval", intervalField(meta.Interval)},
      {"duration", durationField(meta.Duration)},
  };
  return readObject(node, fields, /*reject_unknown=*/false, "metadata");
}

// contract_types values are read as plain strings; nothing here limits them to call or put.
base::Result<void> readMetadataFields(const JsonNode& node, JSONOptionsListFetcherPG& meta) {
  const Field fields[] = {
      {"only_underlyings", stringListField("only_underlyings", meta.OnlyUnderlyings)},
      {"only_contracts", stringListField("only_contracts", meta.OnlyContracts)},
      {"contract_types", stringListField("contract_types", meta.ContractTypes)},
      {"include_expired", boolField("include_expired", meta.IncludeExpired)},
      {"as_of", stringField("as_of", meta.AsOf)},
      {"maxItems", intField("maxItems", meta.MaxItems)},
  };
  return readObject(node, fields, /*reject_unknown=*/false, "metadata");
}

// The quotes are part of the pattern, so only the key spelled as a whole JSON string counts, not a
// longer name that contains it.
constexpr std::string_view kShouldKeepUpdatedQuoted = "\"should_keep_updated\"";

// Reads a fetcher in three steps: its members, then the presence of should_keep_updated, then the
// metadata whose kind type and provider select.
base::Result<JSONFetcher> readFetcher(const JsonNode& node) {
  JSONFetcher fetcher;
  // Metadata is only located while members are read, because "type" and "provider_id" may come
  // after it in the object. The pointer refers into `node`, which outlives its use here, and a
  // later "metadata" key replaces an earlier one.
  const JsonNode* metadata = nullptr;
  const Field fields[] = {
      {"type", stringField("type", fetcher.Type)},
      {"provider_id", stringField("provider_id", fetcher.ProviderID)},
      {"indexes", indexesField(fetcher.Indexes)},
      {"should_keep_updated", boolField("should_keep_updated", fetcher.ShouldKeepUpdated)},
      {"metadata",
       [&metadata](const JsonNode& value) -> base::Result<void> {
         metadata = &value;
         return {};
       }},
  };
  QV_RETURN_IF_ERROR(readObject(node, fields, /*reject_unknown=*/false, "fetcher"));

  // A missing flag must not silently read as "never refresh": false only counts when the key is
  // written out in the entry.
  if (!fetcher.ShouldKeepUpdated &&
      node.raw.find(kShouldKeepUpdatedQuoted) == std::string_view::npos) {
    // The raw-text search is byte-exact and spans the whole entry, metadata included, while the
    // member lookup above ignores letter case.
    return base::Error("missing required field: should_keep_updated");
  }

  // Type and provider are checked before metadata presence, so an unknown type reports that error
  // even when metadata is missing.
  auto kind = NewMetadataFor(fetcher.Type, fetcher.ProviderID);
  if (!kind.ok()) return std::move(kind).error();
  FetcherMetadata meta = std::move(kind).value();
  if (metadata == nullptr) {
    return base::Errorf("metadata ({}): {}", fetcher.Type,
                        base::Error("unexpected end of JSON input"));
  }
  // std::visit calls the readMetadataFields overload for the held alternative. A failure is
  // wrapped as "metadata (<type>): <error>".
  base::Result<void> read =
      std::visit([&](auto& value) { return readMetadataFields(*metadata, value); }, meta);
  if (!read.ok()) return base::Errorf("metadata ({}): {}", fetcher.Type, read.error());
  fetcher.Metadata = std::move(meta);
  // Set only for a literal null. Metadata then holds the zero value, since the readers take null
  // as an object with no members.
  fetcher.MetadataNull = metadata->kind == Kind::kNull;
  return fetcher;
}

// Provider entries are checked for unknown keys only when `strict`. `index` places errors in paths
// such as "providers[2].plan".
base::Result<JSONProvider> readProvider(const JsonNode& node, bool strict, size_t index) {
  JSONProvider provider;
  const std::string path = fmt::format("providers[{}]", index);
  const Field fields[] = {
      {"id", stringField(joinPath(path, "id"), provider.ID)},
      {"apiKey", stringField(joinPath(path, "apiKey"), provider.APIKey)},
      {"plan", stringField(joinPath(path, "plan"), provider.Plan)},
  };
  QV_RETURN_IF_ERROR(readObject(node, fields, strict, path));
  return provider;
}

// Clears before reading, so null gives an empty list, and one bad entry fails the whole list.
FieldReader providersField(bool strict, std::vector<JSONProvider>& out) {
  return [strict, &out](const JsonNode& node) -> base::Result<void> {
    out.clear();
    if (node.kind == Kind::kNull) return {};
    if (node.kind != Kind::kArray) return typeError("providers", "an array", node);
    for (size_t i = 0; i < node.elements.size(); ++i) {
      auto provider = readProvider(node.elements[i], strict, i);
      if (!provider.ok()) return std::move(provider).error();
      out.push_back(std::move(provider).value());
    }
    return {};
  };
}

// Every entry goes through readFetcher, which does not depend on strictness, so the GUI path
// checks fetchers as the file path does.
FieldReader fetchersField(std::vector<JSONFetcher>& out) {
  return [&out](const JsonNode& node) -> base::Result<void> {
    out.clear();
    if (node.kind == Kind::kNull) return {};
    if (node.kind != Kind::kArray) return typeError("fetchers", "an array", node);
    for (const JsonNode& element : node.elements) {
      auto fetcher = readFetcher(element);
      if (!fetcher.ok()) return std::move(fetcher).error();
      out.push_back(std::move(fetcher).value());
    }
    return {};
  };
}

// `strict` controls unknown-key rejection at the top level and inside providers only. A null root
// yields a default JSONConfig.
base::Result<JSONConfig> readConfig(const JsonNode& root, bool strict) {
  JSONConfig config;
  const Field fields[] = {
      {"version", stringField("version", config.Version)},
      {"http_port", intField("http_port", config.HTTPPort)},
      {"log_level", stringField("log_level", config.LogLevel)},
      {"static_deliver_path", stringField("static_deliver_path", config.StaticPath)},
      {"documentation_website", stringField("documentation_website", config.DocWebsite)},
      {"providers", providersField(strict, config.Providers)},
      {"fetchers", fetchersField(config.Fetchers)},
  };
  QV_RETURN_IF_ERROR(readObject(root, fields, strict, ""));
  return config;
}

}  // namespace

// The provider is compared once, exactly: "Polygon" or an empty provider counts as not polygon. In
// that case tickerslist and stockbars take the AV kind and the other types fail.
base::Result<FetcherMetadata> NewMetadataFor(std::string_view type, std::string_view provider) {
  const bool polygon = provider == kProviderPolygon;
  if (type == kTypeTickersList) {
    return polygon ? FetcherMetadata(JSONTickersListFetcherPG{})
                   : FetcherMetadata(JSONTickersListFetcherAV{});
  }
  if (type == kTypeStockBars) {
    return polygon ? FetcherMetadata(JSONStockBarsFetcherPG{})
                   : FetcherMetadata(JSONStockBarsFetcherAV{});
  }
  // Built once, on the first call; each match returns a copy of the stored empty value.
  static const std::pair<std::string_view, FetcherMetadata> kPolygonOnly[] = {
      {kTypeOptionsList, JSONOptionsListFetcherPG{}},
      {kTypeOptionBars, JSONOptionBarsFetcherPG{}},
      {kTypeIndicesList, JSONIndicesListFetcherPG{}},
      {kTypeIndicesBars, JSONIndicesBarsFetcherPG{}},
      {kTypeCryptoPairs, JSONCryptoPairsListFetcherPG{}},
      {kTypeCryptoBars, JSONCryptoBarsFetcherPG{}},
      {kTypeForexPairs, JSONForexPairsListFetcherPG{}},
      {kTypeForexBars, JSONForexBarsFetcherPG{}},
      {kTypeFuturesList, JSONFuturesListFetcherPG{}},
  };
  for (const auto& [polygon_type, empty] : kPolygonOnly) {
    if (type != polygon_type) continue;
    if (!polygon)
      return base::Errorf("{} not supported for provider {}", type, base::Quote(provider));
    return empty;
  }
  // Reached for any type outside the eleven known ones, whatever the provider.
  return base::Errorf("unknown fetcher.type {}", base::Quote(type));
}

base::Result<JSONFetcher> ParseFetcher(std::string_view text) {
  auto node = ParseFirstJsonValue(text);
  if (!node.ok()) return std::move(node).error();
  return readFetcher(*node);
}

// Unlike readFetcher, this neither records a null metadata nor requires an object: "null" gives
// the kind's zero value.
base::Result<FetcherMetadata> ParseMetadata(std::string_view type, std::string_view provider,
                                            std::string_view text) {
  auto node = ParseFirstJsonValue(text);
  if (!node.ok()) return std::move(node).error();
  auto kind = NewMetadataFor(type, provider);
  if (!kind.ok()) return std::move(kind).error();
  FetcherMetadata meta = std::move(kind).value();
  QV_RETURN_IF_ERROR(
      std::visit([&](auto& value) { return readMetadataFields(*node, value); }, meta));
  return meta;
}

base::Result<JSONConfig> DecodeJSONConfig(const JsonNode& value) {
  return readConfig(value, /*strict=*/false);
}

base::Result<JSONConfig> DecodeJSONConfig(std::string_view text) {
  auto root = ParseFirstJsonValue(text);
  if (!root.ok()) return std::move(root).error();
  return readConfig(*root, /*strict=*/false);
}

base::Result<JSONConfig> ParseConfig(std::string_view text) {
  auto root = ParseFirstJsonValue(text);
  if (!root.ok()) return std::move(root).error();
  auto config = readConfig(*root, /*strict=*/true);
  if (!config.ok()) return config;
  // Duplicates are keyed by the exact (type, provider_id) pair, so "polygon" and "Polygon"
  // fetchers of one type both pass. The first repeat in file order is the one reported.
  std::set<std::pair<std::string, std::string>> seen;
  for (const JSONFetcher& fetcher : config->Fetchers) {
    if (!seen.emplace(fetcher.Type, fetcher.ProviderID).second) {
      return base::Errorf("duplicate fetcher: type={} provider_id={}", base::Quote(fetcher.Type),
                          base::Quote(fetcher.ProviderID));
    }
  }
  return config;
}

}  // namespace qv::config
