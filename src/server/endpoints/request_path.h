#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::endpoints {

// What follows `prefix` in `path`, with every leading and trailing "/" removed; nothing when
// `path` does not start with `prefix` or nothing is left. A view into `path`.
std::optional<std::string_view> tail(std::string_view path, std::string_view prefix);

struct ChronoPath {
  std::string source_id;
  std::string ticker;
};

// The source ID and ticker of a series request: `path` (already percent-decoded once) is
// "/chronological/<source ID>/<ticker>", with leading and trailing slashes of the rest ignored
// and both segments non-empty; the ticker segment is percent-decoded once more, so "%252F" in
// the request target names a ticker holding "/". Nothing when the shape or the decoding fails.
std::optional<ChronoPath> parseChronoPath(std::string_view path);

}  // namespace qv::endpoints
