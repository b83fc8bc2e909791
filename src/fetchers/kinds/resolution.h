#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/custom_error.h"
#include "providers/api_provider.h"

namespace qv::fetchers {

// A bar resolution in a provider's terms.
struct IntervalResolutionResult {
  // The provider's name for the bar unit: the unit segment of the Polygon aggregates path, the
  // "interval" query value of Alpha Vantage intraday series; may be empty.
  std::string ResolutionString;
  // How many units make one bar.
  int Multiplier = 1;
  // Alpha Vantage only: the "function" query value; empty for other providers.
  std::string PathFunction;

  bool operator==(const IntervalResolutionResult&) const = default;
};

// The answer of TranslateResolution: `Err` is set when the translation failed, and `Result` is
// then the empty result (multiplier 1).
struct ResolutionTranslation {
  IntervalResolutionResult Result;
  std::optional<errors::CustomError> Err;
};

// Translates one of the configuration's resolution names ("1Sec" ... "1Month", exact case) for the
// provider with the given ID: "polygon", "alphavantage" or "finnhub". Failures are of kind
// KindUnclassified with no added message; the cause reads "Not a valid time resolution variant"
// for any other name (whatever the provider), "Not supported provider for resolution translation"
// for any other provider, and "Time resolution: <name>, is not supported for provider: <ID>" for
// "1Sec" with Alpha Vantage or Finnhub. Pure; callable from any thread.
ResolutionTranslation TranslateResolution(std::string_view provider_id,
                                          std::string_view resolution);
// The same for the provider's ID (Enum()); a null provider is an unsupported one.
ResolutionTranslation TranslateResolution(const providers::APIProvider* provider,
                                          std::string_view resolution);

}  // namespace qv::fetchers
