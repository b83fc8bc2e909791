/*
 * Fetches Polygon option contracts for one update. The options-list metadata, or its defaults when
 * the metadata is of another kind, gives a shared query. Each configured contract ticker is first
 * fetched from its own single-contract address. Then the list is walked once per configured
 * underlying, or once unfiltered when none are set. Counts from all walks add up into one
 * FetchOutcome, and the first walk that returns an error ends the update with that error and the
 * counts so far.
 */
#include <string_view>
#include <variant>

#include "fetchers/engine/pagination.h"
#include "fetchers/kinds/polygon_fetch.h"
#include "fetchers/kinds/polygon_pages.h"

namespace qv::fetchers {
namespace {

constexpr std::string_view kContractsPath = "/v3/reference/options/contracts";

// Strips leading and trailing whitespace: "  O:X \n" gives "O:X", and an all-blank text gives an
// empty view.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The parameters every request of one update carries.
QueryValues baseQuery(const config::JSONOptionsListFetcherPG& meta) {
  // expired is sent on every request, as "true" or "false".
  QueryValues params{{"limit", {"1000"}}, {"expired", {meta.IncludeExpired ? "true" : "false"}}};
  // One chosen type filters; none or both mean every contract.
  if (meta.ContractTypes && meta.ContractTypes->size() == 1) {
    params["contract_type"] = {meta.ContractTypes->front()};
  }
  // An empty AsOf adds no as_of key.
  if (!meta.AsOf.empty()) params["as_of"] = {meta.AsOf};
  return params;
}

}  // namespace

FetchOutcome FetchPolygonOptionContracts(const base::Context& ctx, providers::APIProvider* provider,
                                         const PageConsumer<PolygonOptionContract>& consumer,
                                         const config::FetcherMetadata& metadata,
                                         providers::FetcherCategory category) {
  // Metadata of another kind falls back to default options.
  const auto* chosen = std::get_if<config::JSONOptionsListFetcherPG>(&metadata);
  const config::JSONOptionsListFetcherPG meta =
      chosen != nullptr ? *chosen : config::JSONOptionsListFetcherPG{};
  const QueryValues params = baseQuery(meta);
  const std::string list_address = detail::PolygonAddress(provider, kContractsPath);

  FetchOutcome total;
  // Adds one walk's outcome; true when the update must stop.
  auto add = [&total](FetchOutcome walked) {
    // A failed walk's count is still added before its error is kept.
    total.Count += walked.Count;
    if (!walked.Err) return false;
    total.Err = std::move(walked.Err);
    return true;
  };

  for (const std::string& contract : meta.OnlyContracts.value_or(std::vector<std::string>{})) {
    // A blank entry names no contract; its address would be the list's own.
    const std::string_view ticker = trimmed(contract);
    if (ticker.empty()) continue;
    // Example: "O:AAPL241018C00190000" is appended as is, because letters, digits and ':' are
    // kept; a '/' in a ticker would become %2F.
    const std::string address = list_address + "/" + EscapePathSegment(ticker);
    // Each single-contract fetch carries the same query and the same MaxItems cap as the list
    // walks.
    if (add(Pagination<OptionContractSingleResponse, PolygonOptionContract>(
            ctx, provider, address, params, meta.MaxItems, ProcessOptionContractSinglePage,
            consumer, category))) {
      return total;
    }
  }

  auto walkList = [&](const QueryValues& query) {
    return add(Pagination<OptionContractsResponse, PolygonOptionContract>(
        ctx, provider, list_address, query, meta.MaxItems, ProcessOptionContractsPage, consumer,
        category));
  };
  // An empty underlyings list is treated like no list and gives one unfiltered walk.
  if (meta.OnlyUnderlyings && !meta.OnlyUnderlyings->empty()) {
    for (const std::string& entry : *meta.OnlyUnderlyings) {
      // Each underlying gets its own copy of the base query, so filters do not carry over from one
      // walk to the next.
      QueryValues query = params;
      const std::string_view underlying = trimmed(entry);
      if (!underlying.empty()) query["underlying_ticker"] = {std::string(underlying)};
      if (walkList(query)) return total;
    }
  } else if (walkList(params)) {
    return total;
  }
  return total;
}

}  // namespace qv::fetchers
