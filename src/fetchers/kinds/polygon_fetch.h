#pragma once

// Fetch functions of the Polygon kinds: the request each kind sends and the walk over its pages.
// Every function hands each decoded page to `consumer` and returns how many rows the consumer
// took, with the first error (request, decoding, consumer), as far as it got. They keep no state
// and may run on any number of threads at once.

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "config/config.h"
#include "fetchers/engine/fetch_job.h"
#include "fetchers/kinds/polygon_bars.h"
#include "fetchers/kinds/polygon_option_contract.h"
#include "fetchers/kinds/polygon_reference_records.h"
#include "providers/api_provider.h"

namespace qv::fetchers {

// Ticker prefix rules of the market lists: a ticker that already starts with the prefix (and is
// at least two characters long) stays; any other gets it in front ("SPX" → "I:SPX"). Always kept.
std::pair<std::string, bool> PolygonIndexTickerPrefix(const std::string& ticker);   // "I:"
std::pair<std::string, bool> PolygonForexTickerPrefix(const std::string& ticker);   // "C:"
std::pair<std::string, bool> PolygonCryptoTickerPrefix(const std::string& ticker);  // "X:"

// Reference lists from "/v3/reference/tickers" (active=true, limit=1000, and type=CS or
// market=indices / fx / crypto), one walk per specific ticker of the metadata (query key
// "ticker", after the kind's prefix rule), sharing "maxItems" as the cap.
FetchOutcome FetchPolygonTickers(const base::Context& ctx, providers::APIProvider* provider,
                                 const PageConsumer<PolygonTicker>& consumer,
                                 const config::FetcherMetadata& metadata,
                                 providers::FetcherCategory category);
FetchOutcome FetchPolygonIndices(const base::Context& ctx, providers::APIProvider* provider,
                                 const PageConsumer<PolygonIndex>& consumer,
                                 const config::FetcherMetadata& metadata,
                                 providers::FetcherCategory category);
FetchOutcome FetchPolygonForexPairs(const base::Context& ctx, providers::APIProvider* provider,
                                    const PageConsumer<PolygonForexPair>& consumer,
                                    const config::FetcherMetadata& metadata,
                                    providers::FetcherCategory category);
FetchOutcome FetchPolygonCryptoPairs(const base::Context& ctx, providers::APIProvider* provider,
                                     const PageConsumer<PolygonCryptoPair>& consumer,
                                     const config::FetcherMetadata& metadata,
                                     providers::FetcherCategory category);
// The whole futures list from "/futures/v1/contracts" (active=true, limit=1000), "maxItems" as
// the cap; specific tickers are not used.
FetchOutcome FetchPolygonFuturesContracts(const base::Context& ctx,
                                          providers::APIProvider* provider,
                                          const PageConsumer<PolygonFutureContract>& consumer,
                                          const config::FetcherMetadata& metadata,
                                          providers::FetcherCategory category);

// Option contracts as JSONOptionsListFetcherPG selects them: first each of "only_contracts"
// from "/v3/reference/options/contracts/<escaped ticker>", then one list walk per entry of
// "only_underlyings" (underlying_ticker=<entry>; a blank entry walks all contracts), or one walk
// of the whole list when there is none. Every request carries limit=1000, expired=true|false,
// contract_type when exactly one type is chosen and as_of when set; every walk has the whole
// "maxItems" cap to itself. Other metadata counts as the defaults.
FetchOutcome FetchPolygonOptionContracts(const base::Context& ctx, providers::APIProvider* provider,
                                         const PageConsumer<PolygonOptionContract>& consumer,
                                         const config::FetcherMetadata& metadata,
                                         providers::FetcherCategory category);

// Bars of one ticker from the aggregates endpoint:
// "/v2/aggs/ticker/<ticker>/range/<multiplier>/<unit>/<from ms>/<to ms>" with adjusted=true,
// limit=50000 and sort=asc, following "next_url" up to 100,000,000 bars. A resolution that
// TranslateResolution refuses fails before any request, with zero bars. Option bars need the
// metadata to be JSONOptionBarsFetcherPG (KindUnclassified otherwise); the others do not read it.
FetchOutcome FetchPolygonStockBars(const base::Context& ctx, providers::APIProvider* provider,
                                   const config::TimeBoundOptions& options,
                                   const PageConsumer<PolygonStockBar>& consumer,
                                   const config::FetcherMetadata& metadata,
                                   providers::FetcherCategory category);
FetchOutcome FetchPolygonOptionBars(const base::Context& ctx, providers::APIProvider* provider,
                                    const config::TimeBoundOptions& options,
                                    const PageConsumer<PolygonOptionBar>& consumer,
                                    const config::FetcherMetadata& metadata,
                                    providers::FetcherCategory category);
FetchOutcome FetchPolygonIndexBars(const base::Context& ctx, providers::APIProvider* provider,
                                   const config::TimeBoundOptions& options,
                                   const PageConsumer<PolygonIndexBar>& consumer,
                                   const config::FetcherMetadata& metadata,
                                   providers::FetcherCategory category);
FetchOutcome FetchPolygonCryptoBars(const base::Context& ctx, providers::APIProvider* provider,
                                    const config::TimeBoundOptions& options,
                                    const PageConsumer<PolygonCryptoBar>& consumer,
                                    const config::FetcherMetadata& metadata,
                                    providers::FetcherCategory category);
FetchOutcome FetchPolygonForexBars(const base::Context& ctx, providers::APIProvider* provider,
                                   const config::TimeBoundOptions& options,
                                   const PageConsumer<PolygonForexBar>& consumer,
                                   const config::FetcherMetadata& metadata,
                                   providers::FetcherCategory category);

namespace detail {
// The provider's base address (the default Polygon one for a null provider, which the request
// layer then refuses) followed by `path`.
std::string PolygonAddress(const providers::APIProvider* provider, std::string_view path);
}  // namespace detail

}  // namespace qv::fetchers
