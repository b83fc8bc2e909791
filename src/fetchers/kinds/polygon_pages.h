#pragma once

// Page processors of the Polygon kinds: one provider answer (a JSON body) to its envelope and its
// rows, in the provider's order. They decode in one pass without building a document tree; keys
// they do not know are skipped, and an absent key leaves its field at the zero value (empty text,
// false, 0) or, for an optional field, NULL, as does JSON null.
//
// A body that is not one complete JSON object of the expected shape (not JSON at all, cut short,
// a field of the wrong JSON type) fails with kind KindDecodeJSON, no added message and the cause
// "<kind's message>: <decoder's text>", and no rows. An answer without "results", or with
// "results": null, has no rows and is no error; so is any top-level "status" ("OK", "DELAYED").
//
// Every processor may run on any number of threads at once; each thread reuses its own buffers.

#include <string>
#include <string_view>

#include "fetchers/engine/fetch_job.h"
#include "fetchers/kinds/polygon_bars.h"
#include "fetchers/kinds/polygon_option_contract.h"
#include "fetchers/kinds/polygon_reference_records.h"

namespace qv::fetchers {

// The envelope of a list page; "next_url" is the next page's full address, empty on the last.
struct PolygonListResponse {
  std::string Status;
  std::string RequestID;
  std::string NextURL;
  std::string GetNextURL() const { return NextURL; }
};
using TickersResponse = PolygonListResponse;
using IndicesResponse = PolygonListResponse;
using ForexPairsResponse = PolygonListResponse;
using CryptoPairsResponse = PolygonListResponse;
using FuturesResponse = PolygonListResponse;
using OptionContractsResponse = PolygonListResponse;

// The envelope of the one-contract answer, whose "results" is one object; it has no next page.
struct OptionContractSingleResponse {
  std::string Status;
  std::string RequestID;
  std::string GetNextURL() const { return {}; }
};

// The envelope of an aggregates page. "ticker" is kept but not used: bars take the job's ticker.
struct PolygonBarsResponse {
  std::string Status;
  std::string RequestID;
  std::string NextURL;
  std::string Ticker;
  std::string GetNextURL() const { return NextURL; }
};

ProcessedPage<TickersResponse, PolygonTicker> ProcessPolygonTickersPage(std::string_view body);
ProcessedPage<IndicesResponse, PolygonIndex> ProcessPolygonIndicesPage(std::string_view body);
ProcessedPage<ForexPairsResponse, PolygonForexPair> ProcessPolygonForexPairsPage(
    std::string_view body);
ProcessedPage<CryptoPairsResponse, PolygonCryptoPair> ProcessPolygonCryptoPairsPage(
    std::string_view body);
ProcessedPage<FuturesResponse, PolygonFutureContract> ProcessPolygonFuturesPage(
    std::string_view body);

// Option contract pages; both fill ExpirationDateMS from the date where it is missing. A
// one-contract answer without a "results" object has no row.
ProcessedPage<OptionContractsResponse, PolygonOptionContract> ProcessOptionContractsPage(
    std::string_view body);
ProcessedPage<OptionContractSingleResponse, PolygonOptionContract> ProcessOptionContractSinglePage(
    std::string_view body);

// An aggregates page of one ticker: every bar carries `ticker`. Bar is one of the five Polygon
// bar records; its decode message is the kind's (Bar's traits).
template <class Bar>
ProcessedPage<PolygonBarsResponse, Bar> ProcessPolygonBarsPage(std::string_view body,
                                                               const BarTicker& ticker);

// ProcessPolygonBarsPage bound to one job's ticker.
template <class Bar>
PageProcessor<PolygonBarsResponse, Bar> PolygonBarsPageProcessor(const std::string& ticker) {
  return [shared = BarTicker(ticker)](std::string_view body) {
    return ProcessPolygonBarsPage<Bar>(body, shared);
  };
}

extern template ProcessedPage<PolygonBarsResponse, PolygonStockBar>
ProcessPolygonBarsPage<PolygonStockBar>(std::string_view, const BarTicker&);
extern template ProcessedPage<PolygonBarsResponse, PolygonOptionBar>
ProcessPolygonBarsPage<PolygonOptionBar>(std::string_view, const BarTicker&);
extern template ProcessedPage<PolygonBarsResponse, PolygonIndexBar>
ProcessPolygonBarsPage<PolygonIndexBar>(std::string_view, const BarTicker&);
extern template ProcessedPage<PolygonBarsResponse, PolygonCryptoBar>
ProcessPolygonBarsPage<PolygonCryptoBar>(std::string_view, const BarTicker&);
extern template ProcessedPage<PolygonBarsResponse, PolygonForexBar>
ProcessPolygonBarsPage<PolygonForexBar>(std::string_view, const BarTicker&);

}  // namespace qv::fetchers
