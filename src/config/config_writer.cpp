// Writing the configuration as JSON text: members in their fixed order, absent lists as null.

#include "config/config_writer.h"

#include "config/json_writer.h"

namespace qv::config {
namespace {

void writeOptionalList(JsonWriter& out, std::string_view key, const OptionalStringList& list) {
  out.Key(key);
  if (list) {
    out.StringArray(*list);
  } else {
    out.Null();
  }
}

void writeMetadataFields(JsonWriter&, const std::monostate&) {}

void writeMetadataFields(JsonWriter& out, const TickersListMeta& meta) {
  writeOptionalList(out, "specific_tickers", meta.SpecificTickers);
  out.Key("maxItems").Int(meta.MaxItems);
}

void writeMetadataFields(JsonWriter& out, const TimeBoundMeta& meta) {
  out.Key("interval").String(meta.Interval);
  out.Key("duration").Int(meta.Duration.Millis());
}

void writeMetadataFields(JsonWriter& out, const JSONStockBarsFetcherAV& meta) {
  writeOptionalList(out, "exchanges", meta.Exchanges);
  writeMetadataFields(out, static_cast<const TimeBoundMeta&>(meta));
}

void writeMetadataFields(JsonWriter& out, const JSONOptionsListFetcherPG& meta) {
  writeOptionalList(out, "only_underlyings", meta.OnlyUnderlyings);
  writeOptionalList(out, "only_contracts", meta.OnlyContracts);
  writeOptionalList(out, "contract_types", meta.ContractTypes);
  out.Key("include_expired").Bool(meta.IncludeExpired);
  out.Key("as_of").String(meta.AsOf);
  out.Key("maxItems").Int(meta.MaxItems);
}

void writeMetadata(JsonWriter& out, const FetcherMetadata& metadata) {
  if (std::holds_alternative<std::monostate>(metadata)) {
    out.Null();
    return;
  }
  out.BeginObject();
  std::visit([&out](const auto& kind) { writeMetadataFields(out, kind); }, metadata);
  out.EndObject();
}

void writeFetcher(JsonWriter& out, const JSONFetcher& fetcher) {
  out.BeginObject();
  out.Key("type").String(fetcher.Type);
  out.Key("provider_id").String(fetcher.ProviderID);
  out.Key("indexes").BeginArray();
  for (const IndexColumns& columns : fetcher.Indexes) out.StringArray(columns);
  out.EndArray();
  out.Key("should_keep_updated").Bool(fetcher.ShouldKeepUpdated);
  out.Key("metadata");
  writeMetadata(out, fetcher.Metadata);
  out.EndObject();
}

void writeProvider(JsonWriter& out, const JSONProvider& provider) {
  out.BeginObject();
  out.Key("id").String(provider.ID);
  out.Key("apiKey").String(provider.APIKey);
  out.Key("plan").String(provider.Plan);
  out.EndObject();
}

void writeConfig(JsonWriter& out, const JSONConfig& config) {
  out.BeginObject();
  out.Key("version").String(config.Version);
  out.Key("http_port").Int(config.HTTPPort);
  out.Key("log_level").String(config.LogLevel);
  out.Key("static_deliver_path").String(config.StaticPath);
  out.Key("documentation_website").String(config.DocWebsite);
  out.Key("providers").BeginArray();
  for (const JSONProvider& provider : config.Providers) writeProvider(out, provider);
  out.EndArray();
  out.Key("fetchers").BeginArray();
  for (const JSONFetcher& fetcher : config.Fetchers) writeFetcher(out, fetcher);
  out.EndArray();
  out.EndObject();
}

}  // namespace

std::string MarshalConfigIndent(const JSONConfig& config) {
  JsonWriter out(kConfigFileIndent);
  writeConfig(out, config);
  return std::move(out).Take();
}

std::string MarshalConfigCompact(const JSONConfig& config) {
  JsonWriter out;
  writeConfig(out, config);
  return std::move(out).Take();
}

std::string CanonicalMetadataText(const FetcherMetadata& metadata) {
  JsonWriter out;
  writeMetadata(out, metadata);
  return std::move(out).Take();
}

base::Result<std::string> SerializeConfigFile(const JSONConfig& config) {
  // Metadata of another kind than the fetcher's type selects would be written under the wrong
  // keys and silently dropped by the next read.
  for (const JSONFetcher& fetcher : config.Fetchers) {
    if (std::holds_alternative<std::monostate>(fetcher.Metadata)) continue;
    auto expected = NewMetadataFor(fetcher.Type, fetcher.ProviderID);
    if (expected.ok() && expected->index() != fetcher.Metadata.index()) {
      return base::Errorf("fetcher {}: metadata {} does not belong to type {} with provider {}",
                          GetSourceID(fetcher), MetadataKindName(fetcher.Metadata), fetcher.Type,
                          fetcher.ProviderID);
    }
  }
  return MarshalConfigIndent(config);
}

}  // namespace qv::config
