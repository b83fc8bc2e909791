#pragma once

#include <string_view>

#include "fake_provider/http_types.h"
#include "fake_provider/service_context.h"

namespace qv::fake {

// Polygon's reference lists. Each takes an authorised request and answers with a page in the
// provider's shape ("results", "status", "request_id", "count" where the provider has it, and
// "next_url" only when another page exists).

// GET /v3/reference/tickers: stocks, indices, fx and crypto in one list, filtered by market,
// type, ticker (and ranges), exchange, cik, active (default true) and search; sort/order/limit.
HttpResponse ListTickers(const ServiceContext& context, const HttpRequest& request);
// GET /v3/reference/tickers/{ticker}: "results" is one object.
HttpResponse TickerDetails(const ServiceContext& context, std::string_view ticker);
// GET /v3/reference/options/contracts: underlying_ticker, contract_type, expiration_date,
// strike_price (with ranges), as_of and expired; no "count".
HttpResponse ListOptionContracts(const ServiceContext& context, const HttpRequest& request);
// GET /v3/reference/options/contracts/{options_ticker}: "results" is one object.
HttpResponse OptionContractDetails(const ServiceContext& context, std::string_view ticker);
// GET /futures/v1/contracts (fields as the current API: "date") or the older shape with "as_of"
// and "maturity" (/futures/vX/contracts and /futures/v3/contracts).
HttpResponse ListFuturesContracts(const ServiceContext& context, const HttpRequest& request,
                                  bool v1_shape);

}  // namespace qv::fake
