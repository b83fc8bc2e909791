// Writing the configuration as JSON text: members in their fixed order, absent lists as null.

#include "config/config_writer.h"

#include "base/json_writer.h"

namespace qv::config {
namespace {

using base::JsonWriter;

// The key is always written, so a list the configuration lacks appears as null and stays distinct
// from a present but empty list, which is written as [].
void writeOptionalList(JsonWriter& out, std::string_view key, const OptionalStringList& list) {
  out.Key(key);
  if (list) {
    out.StringArray(*list);
  } else {
    out.Null();
  }
}

// writeMetadata returns before visiting a monostate, so this overload only makes the visit compile
// for every alternative.
void writeMetadataFields(JsonWriter&, const std::monostate&) {}

void writeMetadataFields(JsonWriter& out, const TickersListMeta& meta) {
  writeOptionalList(out, "specific_tickers", meta.SpecificTickers);
  out.Key("maxItems").Int(meta.MaxItems);
}

void writeMetadataFields(JsonWriter& out, const TimeBoundMeta& meta) {
  // "" is no resolution the reader would accept: an interval the file did not give stays absent.
  if (!meta.Interval.empty()) out.Key("interval").String(meta.Interval);
  // The duration is written as an integer count of milliseconds.
  out.Key("duration").Int(meta.Duration.Millis());
}

void writeMetadataFields(JsonWriter& out, const JSONStockBarsFetcherAV& meta) {
  writeOptionalList(out, "exchanges", meta.Exchanges);
  // The cast makes overload resolution pick the TimeBoundMeta overload; without it, the call would
  // choose this same function again and never end.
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

// A monostate is written as null and any other kind as an object of its fields.
void writeMetadata(JsonWriter& out, const FetcherMetadata& metadata) {
  if (std::holds_alternative<std::monostate>(metadata)) {
    out.Null();
    return;
  }
  out.BeginObject();
  // std::visit calls the writeMetadataFields overload that matches the alternative held.
  std::visit([&out](const auto& kind) { writeMetadataFields(out, kind); }, metadata);
  out.EndObject();
}

// How a metadata read from "metadata": null is written.
enum class NullMetadata { kAsRead, kAsObject };

// True while a metadata read from null still holds the zero value null reads as; once it holds
// anything else, writing null would lose it.
bool writesMetadataAsNull(const JSONFetcher& fetcher) {
  if (!fetcher.MetadataNull) return false;
  // A NewMetadataFor failure gives false, so the metadata is written as an object. Example: a
  // fetcher read with null metadata whose maxItems was later set no longer equals the zero value,
  // so it is written as an object.
  auto zero = NewMetadataFor(fetcher.Type, fetcher.ProviderID);
  return zero.ok() && *zero == fetcher.Metadata;
}

void writeFetcher(JsonWriter& out, const JSONFetcher& fetcher, NullMetadata null_metadata) {
  out.BeginObject();
  out.Key("type").String(fetcher.Type);
  out.Key("provider_id").String(fetcher.ProviderID);
  out.Key("indexes").BeginArray();
  for (const IndexColumns& columns : fetcher.Indexes) out.StringArray(columns);
  out.EndArray();
  out.Key("should_keep_updated").Bool(fetcher.ShouldKeepUpdated);
  out.Key("metadata");
  // With kAsObject this check is skipped, so a zero-valued kind read from null is written as its
  // object, and only a monostate still prints null.
  if (null_metadata == NullMetadata::kAsRead && writesMetadataAsNull(fetcher)) {
    out.Null();
  } else {
    writeMetadata(out, fetcher.Metadata);
  }
  out.EndObject();
}

void writeProvider(JsonWriter& out, const JSONProvider& provider) {
  out.BeginObject();
  out.Key("id").String(provider.ID);
  out.Key("apiKey").String(provider.APIKey);
  out.Key("plan").String(provider.Plan);
  out.EndObject();
}

// The members are written in this fixed order whatever order the file was read in.
void writeConfig(JsonWriter& out, const JSONConfig& config, NullMetadata null_metadata) {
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
  for (const JSONFetcher& fetcher : config.Fetchers) writeFetcher(out, fetcher, null_metadata);
  out.EndArray();
  out.EndObject();
}

}  // namespace

// The file form: indented, and metadata that was read from null is written back as null while it
// is unchanged.
std::string MarshalConfigIndent(const JSONConfig& config) {
  JsonWriter out(kConfigFileIndent);
  writeConfig(out, config, NullMetadata::kAsRead);
  return std::move(out).Take();
}

// A single-line form in which metadata read from null is written out as its object.
std::string MarshalConfigCompact(const JSONConfig& config) {
  JsonWriter out;
  writeConfig(out, config, NullMetadata::kAsObject);
  return std::move(out).Take();
}

// The metadata alone, compact, with no null-as-read rule: a monostate gives null and any other
// kind gives its object.
std::string CanonicalMetadataText(const FetcherMetadata& metadata) {
  JsonWriter out;
  writeMetadata(out, metadata);
  return std::move(out).Take();
}

namespace {

// Metadata of another kind than the fetcher's type selects would be written under the wrong keys
// and silently dropped by the next read.
base::Result<void> checkMetadataKind(const JSONFetcher& fetcher) {
  // An empty metadata is written as null, so there is no kind to compare.
  if (std::holds_alternative<std::monostate>(fetcher.Metadata)) return {};
  auto expected = NewMetadataFor(fetcher.Type, fetcher.ProviderID);
  // The variant indexes are compared. When NewMetadataFor fails, the expected kind is unknown and
  // the fetcher passes.
  if (expected.ok() && expected->index() != fetcher.Metadata.index()) {
    return base::Errorf("fetcher {}: metadata {} does not belong to type {} with provider {}",
                        GetSourceID(fetcher), MetadataKindName(fetcher.Metadata), fetcher.Type,
                        fetcher.ProviderID);
  }
  return {};
}

}  // namespace

// On a mismatch only the error is returned and no text is produced.
base::Result<std::string> SerializeFetcher(const JSONFetcher& fetcher) {
  if (base::Result<void> checked = checkMetadataKind(fetcher); !checked.ok())
    return checked.error();
  JsonWriter out(kConfigFileIndent);
  writeFetcher(out, fetcher, NullMetadata::kAsRead);
  return std::move(out).Take();
}

base::Result<std::string> SerializeConfigFile(const JSONConfig& config) {
  // The first mismatching fetcher stops the check, so no text is produced while any fetcher fails
  // it.
  for (const JSONFetcher& fetcher : config.Fetchers) {
    if (base::Result<void> checked = checkMetadataKind(fetcher); !checked.ok())
      return checked.error();
  }
  return MarshalConfigIndent(config);
}

}  // namespace qv::config
