/*
 * Translates a configured bar resolution into one provider's terms. It looks the name up in a
 * constant table that holds every provider's spelling side by side, then copies the asked
 * provider's columns. The name is checked before the provider, so an unknown name is reported as
 * such whatever the provider is.
 */
#include "fetchers/kinds/resolution.h"

#include <fmt/format.h>

namespace qv::fetchers {
namespace {

constexpr std::string_view kFinnhubProviderID = "finnhub";

// One resolution in the terms of each provider. An empty Alpha Vantage function or Finnhub unit
// marks a resolution that the provider does not offer.
struct ResolutionTerms {
  std::string_view name;
  std::string_view polygon_unit;
  int polygon_multiplier;
  std::string_view alphavantage_function;
  std::string_view alphavantage_interval;  // intraday series only
  std::string_view finnhub_unit;
};

// Example: "5Min" gives Polygon unit "minute" with multiplier 5, Alpha Vantage function
// TIME_SERIES_INTRADAY with interval "5min" and multiplier 1, and Finnhub unit "5". Every row has
// a Polygon unit, so Polygon never reaches the not-offered case.
constexpr ResolutionTerms kResolutions[] = {
    {"1Sec", "second", 1, "", "", ""},
    {"1Min", "minute", 1, "TIME_SERIES_INTRADAY", "1min", "1"},
    {"5Min", "minute", 5, "TIME_SERIES_INTRADAY", "5min", "5"},
    {"30Min", "minute", 30, "TIME_SERIES_INTRADAY", "30min", "30"},
    {"1Hour", "hour", 1, "TIME_SERIES_INTRADAY", "60min", "60"},
    {"1Day", "day", 1, "TIME_SERIES_DAILY", "", "D"},
    {"7Day", "day", 7, "TIME_SERIES_WEEKLY", "", "W"},
    {"1Month", "month", 1, "TIME_SERIES_MONTHLY", "", "M"},
};

ResolutionTranslation failure(std::string cause) {
  return {{},
          errors::SignalError(errors::CustomErrorKind::KindUnclassified, "",
                              base::Error(std::move(cause)))};
}

ResolutionTranslation notOffered(std::string_view resolution, std::string_view provider_id) {
  return failure(fmt::format("Time resolution: {}, is not supported for provider: {}", resolution,
                             provider_id));
}

}  // namespace

ResolutionTranslation TranslateResolution(std::string_view provider_id,
                                          std::string_view resolution) {
  const ResolutionTerms* terms = nullptr;
  for (const ResolutionTerms& candidate : kResolutions) {
    // There is no break: the names are distinct, so the last match is the only one.
    if (candidate.name == resolution) terms = &candidate;
  }
  if (terms == nullptr) return failure("Not a valid time resolution variant");

  ResolutionTranslation out;
  if (provider_id == providers::kPolygonProviderID) {
    out.Result.ResolutionString = terms->polygon_unit;
    out.Result.Multiplier = terms->polygon_multiplier;
  } else if (provider_id == providers::kAlphaVantageProviderID) {
    if (terms->alphavantage_function.empty()) return notOffered(resolution, provider_id);
    out.Result.PathFunction = terms->alphavantage_function;
    // Daily and longer rows have an empty interval. For "1Day" with Alpha Vantage,
    // ResolutionString therefore stays empty and only the function is set.
    out.Result.ResolutionString = terms->alphavantage_interval;
  } else if (provider_id == kFinnhubProviderID) {
    if (terms->finnhub_unit.empty()) return notOffered(resolution, provider_id);
    out.Result.ResolutionString = terms->finnhub_unit;
  } else {
    return failure("Not supported provider for resolution translation");
  }
  return out;
}

ResolutionTranslation TranslateResolution(const providers::APIProvider* provider,
                                          std::string_view resolution) {
  // A null provider becomes the empty ID, which reaches the unsupported-provider failure once the
  // name is valid.
  return TranslateResolution(provider != nullptr ? std::string_view(provider->Enum()) : "",
                             resolution);
}

}  // namespace qv::fetchers
