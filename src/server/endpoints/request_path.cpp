/*
 * Splits request paths into the parts the data endpoints use. tail strips a prefix and the slashes
 * around what remains. parseChronoPath applies tail to the chronological prefix, then splits the
 * rest into a source ID and a ticker that is percent-decoded once more.
 */
#include "server/endpoints/request_path.h"

#include "server/http/url.h"

namespace qv::endpoints {
namespace {

constexpr std::string_view kChronologicalPrefix = "/chronological/";

}  // namespace

std::optional<std::string_view> tail(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string_view rest = path.substr(prefix.size());
  const size_t first = rest.find_first_not_of('/');
  if (first == std::string_view::npos) return std::nullopt;
  // A non-slash was found, so find_last_not_of cannot be npos here; "/chronological//a/b//" gives
  // "a/b".
  rest = rest.substr(first, rest.find_last_not_of('/') - first + 1);
  return rest;
}

std::optional<ChronoPath> parseChronoPath(std::string_view path) {
  const std::optional<std::string_view> rest = tail(path, kChronologicalPrefix);
  if (!rest) return std::nullopt;
  const size_t slash = rest->find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view source_id = rest->substr(0, slash);
  const std::string_view ticker = rest->substr(slash + 1);
  // Exactly two segments, both non-empty: "a//b" has an empty one in the middle.
  if (source_id.empty() || ticker.empty() || ticker.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  // Only the ticker is decoded again; the source ID stays as it arrived.
  std::optional<std::string> decoded = http::PathUnescape(ticker);
  if (!decoded) return std::nullopt;
  return ChronoPath{std::string(source_id), std::move(*decoded)};
}

}  // namespace qv::endpoints
