/*
 * Implements the stateless helpers of the configuration model: the resolution check, the time
 * window of bar metadata, kind names and fetcher lookup by source ID. AsTimeBoundMeta picks the
 * bar kinds out of the FetcherMetadata variant by their shared base. Both GetTimeBoundMeta
 * overloads go through it, and the clock-reading one delegates to the one that takes the current
 * time.
 */
#include "config/config.h"

#include <algorithm>
#include <type_traits>

#include "base/text.h"

namespace qv::config {

bool IsAllowedResolution(std::string_view resolution) {
  return std::find(AllowedResolutions.begin(), AllowedResolutions.end(), resolution) !=
         AllowedResolutions.end();
}

TimeBoundFetcherMeta TimeBoundMeta::GetTimeBoundMeta() const {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return GetTimeBoundMeta(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

TimeBoundFetcherMeta TimeBoundMeta::GetTimeBoundMeta(int64_t now_millis) const {
  // Example: now_millis 100'000'000 and a one-day Duration (86'400'000 ms) give FromMillis
  // 13'600'000; the result is not clamped at zero.
  return TimeBoundFetcherMeta{Interval, now_millis - Duration.Millis()};
}

const TimeBoundMeta* AsTimeBoundMeta(const FetcherMetadata& metadata) {
  return std::visit(
      [](const auto& kind) -> const TimeBoundMeta* {
        // Checked per alternative at compile time: the six bar kinds, JSONStockBarsFetcherAV
        // included, share TimeBoundMeta as their base; monostate and the list kinds give nullptr.
        if constexpr (std::is_base_of_v<TimeBoundMeta, std::decay_t<decltype(kind)>>) {
          return &kind;
        } else {
          return nullptr;
        }
      },
      metadata);
}

std::optional<TimeBoundFetcherMeta> GetTimeBoundMeta(const FetcherMetadata& metadata) {
  const TimeBoundMeta* bars = AsTimeBoundMeta(metadata);
  if (bars == nullptr) return std::nullopt;
  return bars->GetTimeBoundMeta();
}

std::optional<TimeBoundFetcherMeta> GetTimeBoundMeta(const FetcherMetadata& metadata,
                                                     int64_t now_millis) {
  const TimeBoundMeta* bars = AsTimeBoundMeta(metadata);
  if (bars == nullptr) return std::nullopt;
  return bars->GetTimeBoundMeta(now_millis);
}

std::string_view MetadataKindName(const FetcherMetadata& metadata) {
  static constexpr std::array<std::string_view, std::variant_size_v<FetcherMetadata>> kNames = {
      "none",
      "JSONTickersListFetcherPG",
      "JSONTickersListFetcherAV",
      "JSONStockBarsFetcherPG",
      "JSONStockBarsFetcherAV",
      "JSONOptionsListFetcherPG",
      "JSONOptionBarsFetcherPG",
      "JSONIndicesListFetcherPG",
      "JSONIndicesBarsFetcherPG",
      "JSONCryptoPairsListFetcherPG",
      "JSONCryptoBarsFetcherPG",
      "JSONForexPairsListFetcherPG",
      "JSONForexBarsFetcherPG",
      "JSONFuturesListFetcherPG",
  };
  // Indexed by the alternative's position, so kNames must list the names in the variant's order.
  return kNames[metadata.index()];
}

std::string GetSourceID(const JSONFetcher& fetcher) {
  return fetcher.Type + fetcher.ProviderID;
}

base::Result<JSONFetcher> GetFetcherBySourceID(const JSONConfig& config,
                                               std::string_view source_id) {
  for (const JSONFetcher& fetcher : config.Fetchers) {
    if (GetSourceID(fetcher) == source_id) return fetcher;
  }
  return base::Errorf("fetcher with sourceID {} not found", base::Quote(source_id));
}

}  // namespace qv::config
