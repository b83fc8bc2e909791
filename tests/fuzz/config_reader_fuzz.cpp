// The configuration reader over any file text. A configuration that reads is written back in the
// file form and read again to the same value, byte-stable from then on; the GUI's reader agrees
// with the file reader on it; the compact form that the live channel sends reads back too, and
// each fetcher's entry and canonical metadata text read back on their own.
#include <string>

#include "config/config.h"
#include "config/config_writer.h"
#include "fuzz/fuzz_target.h"

namespace qv::fuzz::config_reader_checks {

using qv::config::JSONConfig;

// The compact form always writes the metadata object, so a reader of it never sees null.
JSONConfig withoutNullMetadata(JSONConfig config) {
  for (qv::config::JSONFetcher& fetcher : config.Fetchers) fetcher.MetadataNull = false;
  return config;
}

void checkPiecesReadBack(const JSONConfig& config) {
  for (const qv::config::JSONFetcher& fetcher : config.Fetchers) {
    const std::string canonical = qv::config::CanonicalMetadataText(fetcher.Metadata);
    auto metadata = qv::config::ParseMetadata(fetcher.Type, fetcher.ProviderID, canonical);
    QV_FUZZ_CHECK(metadata.ok() && *metadata == fetcher.Metadata);
    QV_FUZZ_CHECK(qv::config::CanonicalMetadataText(*metadata) == canonical);

    auto entry = qv::config::SerializeFetcher(fetcher);
    QV_FUZZ_CHECK(entry.ok());
    auto entry_read = qv::config::ParseFetcher(*entry);
    QV_FUZZ_CHECK(entry_read.ok() && *entry_read == fetcher);
  }
}

}  // namespace qv::fuzz::config_reader_checks

QV_FUZZ_TARGET(config_reader) {
  using namespace qv::fuzz::config_reader_checks;
  const std::string_view text = qv::fuzz::AsText(input);
  const auto file = qv::config::ParseConfig(text);
  const auto gui = qv::config::DecodeJSONConfig(text);

  if (gui.ok()) {
    const std::string compact = qv::config::MarshalConfigCompact(*gui);
    const auto compact_read = qv::config::DecodeJSONConfig(compact);
    QV_FUZZ_CHECK(compact_read.ok() && *compact_read == withoutNullMetadata(*gui));
    QV_FUZZ_CHECK(qv::config::MarshalConfigCompact(*compact_read) == compact);
  }
  if (!file.ok()) return;

  // The file reader only adds refusals (unknown keys, repeated fetchers) to the GUI's reader.
  QV_FUZZ_CHECK(gui.ok() && *gui == *file);

  const auto written = qv::config::SerializeConfigFile(*file);
  QV_FUZZ_CHECK(written.ok());
  QV_FUZZ_CHECK(*written == qv::config::MarshalConfigIndent(*file));
  const auto reread = qv::config::ParseConfig(*written);
  QV_FUZZ_CHECK(reread.ok());
  QV_FUZZ_CHECK(*reread == *file);
  QV_FUZZ_CHECK(qv::config::MarshalConfigIndent(*reread) == *written);

  checkPiecesReadBack(*file);
}
