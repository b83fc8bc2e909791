/*
 * Holds the request side of the five Polygon bar kinds. Each public entry point forwards to one
 * template, fetchBars. fetchBars translates the job's resolution, builds the aggregates address
 * from the specifier, multiplier, unit string and millisecond range, and hands it, with fixed
 * query values, to the shared Pagination walk. Each page is decoded by a page processor built from
 * the specifier, then passed to the consumer. Only the option entry point reads the metadata
 * variant.
 */
#include <fmt/format.h>

#include <string_view>
#include <variant>

#include "fetchers/engine/pagination.h"
#include "fetchers/kinds/polygon_fetch.h"
#include "fetchers/kinds/polygon_pages.h"
#include "fetchers/kinds/resolution.h"

namespace qv::fetchers {
namespace {

// A walk never asks for more; pages hold at most 50,000 and next_url continues the range.
constexpr std::int64_t kMaxBarsPerJob = 100'000'000;

// The walk for any bar kind; `Bar` picks the page type, the decoder instantiation and the
// consumer's row type.
template <class Bar>
FetchOutcome fetchBars(const base::Context& ctx, providers::APIProvider* provider,
                       const config::TimeBoundOptions& options, const PageConsumer<Bar>& consumer,
                       providers::FetcherCategory category) {
  // A refused resolution ends here, with zero rows and the translation's error, before any request
  // is sent.
  ResolutionTranslation translated = TranslateResolution(provider, options.Resolution);
  if (translated.Err) return FetchOutcome{0, std::move(translated.Err)};
  const IntervalResolutionResult& unit = translated.Result;
  // For example, specifier AAPL, multiplier 5, from 1000 and to 2000 give
  // "/v2/aggs/ticker/AAPL/range/5/<unit string>/1000/2000". The specifier is put in as it stands.
  const std::string address = detail::PolygonAddress(
      provider,
      fmt::format("/v2/aggs/ticker/{}/range/{}/{}/{}/{}", options.Specifier, unit.Multiplier,
                  unit.ResolutionString, options.FromMillis, options.ToMillis));
  // Built once and shared by every call and thread. limit=50000 matches the largest page, which
  // the decoder also uses as its reservation cap.
  static const QueryValues kParams{{"adjusted", {"true"}}, {"limit", {"50000"}}, {"sort", {"asc"}}};
  // next_url pages are followed until they run out, an error occurs or kMaxBarsPerJob rows are
  // reached. The processor gives each bar options.Specifier as its ticker.
  return Pagination<PolygonBarsResponse, Bar>(ctx, provider, address, kParams, kMaxBarsPerJob,
                                              PolygonBarsPageProcessor<Bar>(options.Specifier),
                                              consumer, category);
}

}  // namespace

// Stock, index, crypto and forex bars ignore the metadata; only the option entry point checks it.
FetchOutcome FetchPolygonStockBars(const base::Context& ctx, providers::APIProvider* provider,
                                   const config::TimeBoundOptions& options,
                                   const PageConsumer<PolygonStockBar>& consumer,
                                   const config::FetcherMetadata&,
                                   providers::FetcherCategory category) {
  return fetchBars<PolygonStockBar>(ctx, provider, options, consumer, category);
}

FetchOutcome FetchPolygonOptionBars(const base::Context& ctx, providers::APIProvider* provider,
                                    const config::TimeBoundOptions& options,
                                    const PageConsumer<PolygonOptionBar>& consumer,
                                    const config::FetcherMetadata& metadata,
                                    providers::FetcherCategory category) {
  // Checked before the resolution is translated, so wrong metadata fails with zero rows and no
  // request.
  if (!std::holds_alternative<config::JSONOptionBarsFetcherPG>(metadata)) {
    return FetchOutcome{
        0, errors::SignalError(errors::CustomErrorKind::KindUnclassified, "",
                               base::Errorf("option bars need JSONOptionBarsFetcherPG metadata, "
                                            "not {}",
                                            config::MetadataKindName(metadata)))};
  }
  // From here on, option bars take the same path as the other kinds.
  return fetchBars<PolygonOptionBar>(ctx, provider, options, consumer, category);
}

FetchOutcome FetchPolygonIndexBars(const base::Context& ctx, providers::APIProvider* provider,
                                   const config::TimeBoundOptions& options,
                                   const PageConsumer<PolygonIndexBar>& consumer,
                                   const config::FetcherMetadata&,
                                   providers::FetcherCategory category) {
  return fetchBars<PolygonIndexBar>(ctx, provider, options, consumer, category);
}

FetchOutcome FetchPolygonCryptoBars(const base::Context& ctx, providers::APIProvider* provider,
                                    const config::TimeBoundOptions& options,
                                    const PageConsumer<PolygonCryptoBar>& consumer,
                                    const config::FetcherMetadata&,
                                    providers::FetcherCategory category) {
  return fetchBars<PolygonCryptoBar>(ctx, provider, options, consumer, category);
}

FetchOutcome FetchPolygonForexBars(const base::Context& ctx, providers::APIProvider* provider,
                                   const config::TimeBoundOptions& options,
                                   const PageConsumer<PolygonForexBar>& consumer,
                                   const config::FetcherMetadata&,
                                   providers::FetcherCategory category) {
  return fetchBars<PolygonForexBar>(ctx, provider, options, consumer, category);
}

}  // namespace qv::fetchers
