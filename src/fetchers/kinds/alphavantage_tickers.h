#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "fetchers/engine/fetch_job.h"
#include "providers/api_provider.h"
#include "storage/persistable.h"

namespace qv::fetchers {

// One security of Alpha Vantage's listing ("alphavantage_tickers"). The seven fields are the
// CSV's texts as given: the dates are not checked or converted, and an active row's delisting
// date is the literal "null".
struct AlphaVantageTicker final : storage::SpecifierSource {
  std::string Symbol;
  std::string Name;
  std::string Exchange;
  std::string AssetType;
  std::string IPODate;
  std::string DelistingDate;
  std::string Status;

  const storage::TableSchema& Schema() const override;
  std::string TableName() const override;
  // The seven fields by reference, then "updated_at" (the time of the call) by value.
  void Values(storage::ValueSink& out) const override;
  std::vector<const storage::SpecifierSource*> Dependencies() const override { return {}; }
  storage::FetcherCategory Category() const override;
  std::string AsSourceSpecifierColumnName() const override { return "symbol"; }

  bool operator==(const AlphaVantageTicker& other) const {
    return Symbol == other.Symbol && Name == other.Name && Exchange == other.Exchange &&
           AssetType == other.AssetType && IPODate == other.IPODate &&
           DelistingDate == other.DelistingDate && Status == other.Status;
  }
};

// The listing is one page: it has no next address. Its tickers travel as the page's rows.
struct alphaVantageTickersPage {
  std::string GetNextURL() const { return {}; }
};

// Reads a LISTING_STATUS body: the header record is skipped unread; each further record of at
// least seven fields gives one ticker from its first seven, in file order, kept only when `only`
// is null or holds its symbol exactly; shorter records are skipped. An empty body gives no rows.
// A CSV read error, or a JSON object in place of CSV, fails the page with KindDecodeCSV.
ProcessedPage<alphaVantageTickersPage, AlphaVantageTicker> ProcessAlphaVantageTickers(
    std::string_view body, const std::unordered_set<std::string>* only = nullptr);

// Fetches the active listing (LISTING_STATUS, state=active) in one request, keeping the
// metadata's "specific_tickers" exactly as written when there are any, and at most "maxItems"
// tickers when that is positive. The metadata is a JSONTickersListFetcherAV; any other kind
// means no restriction. Returns the number of tickers handed to `consumer`.
FetchOutcome FetchAlphaVantageTickers(const base::Context& ctx, providers::APIProvider* provider,
                                      const PageConsumer<AlphaVantageTicker>& consumer,
                                      const config::FetcherMetadata& metadata,
                                      providers::FetcherCategory category);

}  // namespace qv::fetchers
