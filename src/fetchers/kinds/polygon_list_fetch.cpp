/*
 * Builds the Polygon reference-list fetches for stock tickers, indices, forex pairs, crypto pairs
 * and futures contracts. Each public ticker-list fetch names its row type, a market filter, a
 * prefix function and a page processor. fetchTickerList adds the shared query and the list
 * settings taken from the metadata, then hands everything to fetchPolygonWithSpecificTickers.
 * Futures go straight to Pagination over their own path. Addresses come from PolygonAddress, which
 * prefers the provider's base URL, and the prefix functions put Polygon's market prefix in front
 * of a bare ticker.
 */
#include <string_view>
#include <type_traits>
#include <variant>

#include "fetchers/engine/pagination.h"
#include "fetchers/kinds/polygon_fetch.h"
#include "fetchers/kinds/polygon_pages.h"

namespace qv::fetchers {
namespace {

// Path appended to the base URL by PolygonAddress for all four market lists; only the market
// filter tells them apart.
constexpr std::string_view kTickersPath = "/v3/reference/tickers";
constexpr std::string_view kFuturesPath = "/futures/v1/contracts";

// A ticker that already starts with the prefix comes back unchanged ("I:SPX" stays "I:SPX"); any
// other gets the prefix in front ("SPX" becomes "I:SPX").
std::pair<std::string, bool> withPrefix(const std::string& ticker, std::string_view prefix) {
  if (ticker.size() >= 2 && ticker.starts_with(prefix)) return {ticker, true};
  return {std::string(prefix) + ticker, true};
}

// The list settings of any reference-list metadata; the defaults (no specific tickers, no cap)
// for another kind.
config::TickersListMeta listSettings(const config::FetcherMetadata& metadata) {
  // std::visit runs on whichever alternative the variant holds: a metadata kind derived from
  // TickersListMeta yields a copy of just that base part, and any other kind yields a default
  // TickersListMeta.
  return std::visit(
      [](const auto& meta) -> config::TickersListMeta {
        if constexpr (std::is_base_of_v<config::TickersListMeta, std::decay_t<decltype(meta)>>) {
          return meta;
        } else {
          return {};
        }
      },
      metadata);
}

// One "/v3/reference/tickers" list: the fixed filters plus `market_filter`, walked once per
// specific ticker.
template <class Row>
FetchOutcome fetchTickerList(const base::Context& ctx, providers::APIProvider* provider,
                             const PageConsumer<Row>& consumer,
                             const config::FetcherMetadata& metadata,
                             providers::FetcherCategory category,
                             std::pair<std::string, std::string> market_filter,
                             const TickerPrefixFunction& prefix,
                             const PageProcessor<PolygonListResponse, Row>& processor) {
  const config::TickersListMeta settings = listSettings(metadata);
  // Every ticker-list request asks for active entries only, up to 1000 per page.
  QueryValues params{{"active", {"true"}}, {"limit", {"1000"}}};
  // The market filter is one more key: type=CS for stocks, and market=indices, fx or crypto for
  // the others.
  params[market_filter.first] = {std::move(market_filter.second)};
  // Absent SpecificTickers are passed as an empty list; MaxItems is passed on as configured.
  return fetchPolygonWithSpecificTickers<PolygonListResponse, Row>(
      ctx, provider, detail::PolygonAddress(provider, kTickersPath), params, settings.MaxItems,
      prefix, settings.SpecificTickers.value_or(std::vector<std::string>{}), "ticker", processor,
      consumer, category);
}

}  // namespace

std::string detail::PolygonAddress(const providers::APIProvider* provider, std::string_view path) {
  // Without a provider the default Polygon base URL is used, and the path is appended as is: base
  // + "/v3/reference/tickers".
  std::string address = provider != nullptr ? provider->BaseURL() : providers::PolygonBaseURL();
  address.append(path);
  return address;
}

std::pair<std::string, bool> PolygonIndexTickerPrefix(const std::string& ticker) {
  return withPrefix(ticker, "I:");
}
std::pair<std::string, bool> PolygonForexTickerPrefix(const std::string& ticker) {
  return withPrefix(ticker, "C:");
}
std::pair<std::string, bool> PolygonCryptoTickerPrefix(const std::string& ticker) {
  return withPrefix(ticker, "X:");
}

FetchOutcome FetchPolygonTickers(const base::Context& ctx, providers::APIProvider* provider,
                                 const PageConsumer<PolygonTicker>& consumer,
                                 const config::FetcherMetadata& metadata,
                                 providers::FetcherCategory category) {
  // Stocks filter on type=CS and pass an empty prefix function, unlike the other three markets.
  return fetchTickerList<PolygonTicker>(ctx, provider, consumer, metadata, category, {"type", "CS"},
                                        {}, ProcessPolygonTickersPage);
}

FetchOutcome FetchPolygonIndices(const base::Context& ctx, providers::APIProvider* provider,
                                 const PageConsumer<PolygonIndex>& consumer,
                                 const config::FetcherMetadata& metadata,
                                 providers::FetcherCategory category) {
  return fetchTickerList<PolygonIndex>(ctx, provider, consumer, metadata, category,
                                       {"market", "indices"}, PolygonIndexTickerPrefix,
                                       ProcessPolygonIndicesPage);
}

FetchOutcome FetchPolygonForexPairs(const base::Context& ctx, providers::APIProvider* provider,
                                    const PageConsumer<PolygonForexPair>& consumer,
                                    const config::FetcherMetadata& metadata,
                                    providers::FetcherCategory category) {
  return fetchTickerList<PolygonForexPair>(ctx, provider, consumer, metadata, category,
                                           {"market", "fx"}, PolygonForexTickerPrefix,
                                           ProcessPolygonForexPairsPage);
}

FetchOutcome FetchPolygonCryptoPairs(const base::Context& ctx, providers::APIProvider* provider,
                                     const PageConsumer<PolygonCryptoPair>& consumer,
                                     const config::FetcherMetadata& metadata,
                                     providers::FetcherCategory category) {
  return fetchTickerList<PolygonCryptoPair>(ctx, provider, consumer, metadata, category,
                                            {"market", "crypto"}, PolygonCryptoTickerPrefix,
                                            ProcessPolygonCryptoPairsPage);
}

FetchOutcome FetchPolygonFuturesContracts(const base::Context& ctx,
                                          providers::APIProvider* provider,
                                          const PageConsumer<PolygonFutureContract>& consumer,
                                          const config::FetcherMetadata& metadata,
                                          providers::FetcherCategory category) {
  // Futures have no specific-ticker walk, only one paginated walk of the contracts path. It is
  // capped by MaxItems when the metadata carries list settings and uses the defaults otherwise.
  const QueryValues params{{"active", {"true"}}, {"limit", {"1000"}}};
  return Pagination<FuturesResponse, PolygonFutureContract>(
      ctx, provider, detail::PolygonAddress(provider, kFuturesPath), params,
      listSettings(metadata).MaxItems, ProcessPolygonFuturesPage, consumer, category);
}

}  // namespace qv::fetchers
