#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "errors/custom_error.h"
#include "fetchers/engine/fetch_job.h"
#include "fetchers/engine/query_values.h"
#include "fetchers/engine/request.h"
#include "fetchers/engine/ticker_list.h"
#include "providers/api_provider.h"
#include "providers/url.h"

namespace qv::fetchers {

// The first page's address: `base_url`, then "?" and the encoded query when there is one.
std::string FirstPageURL(const std::string& base_url, const QueryValues& params);

// Walks one result set page by page: every request goes through ThrottleAndRetry, every body
// through `processor`, and each page's rows (cut at `max_items` when it is positive) to `consumer`.
// A page's next address is followed exactly as the provider gave it. Ends at the first error, at
// the quota, or at a page without a next address; no row beyond the quota is handed on. A next
// address that repeats one already fetched in this walk would loop for ever, so it ends the walk
// with a KindBadURL error that names it (its key masked).
// The count is the number of rows the consumer accepted, also when an error is returned.
template <class P, class T>
FetchOutcome Pagination(const base::Context& ctx, providers::APIProvider* provider,
                        const std::string& base_url, const QueryValues& params,
                        std::int64_t max_items, const PageProcessor<P, T>& processor,
                        const PageConsumer<T>& consumer, providers::FetcherCategory category) {
  FetchOutcome outcome;
  std::string address = FirstPageURL(base_url, params);
  std::unordered_set<std::string> fetched{address};
  while (true) {
    base::Result<providers::URL> url = providers::URL::Parse(address);
    if (!url.ok()) {
      outcome.Err = errors::SignalError(
          errors::CustomErrorKind::KindBadURL, "",
          base::Errorf("failed to parse URL {}: {}", providers::RedactURL(address), url.error()));
      return outcome;
    }
    RetryResult response = ThrottleAndRetry(ctx, provider, url.value(), category);
    if (response.LoopErr) {
      outcome.Err = std::move(response.LoopErr);
      return outcome;
    }
    if (response.Err) {
      outcome.Err = std::move(response.Err);
      return outcome;
    }

    ProcessedPage<P, T> page = processor(response.Body);
    if (page.Err) {
      outcome.Err = std::move(page.Err);
      return outcome;
    }
    std::vector<T>& rows = page.Rows;
    if (max_items > 0 && static_cast<std::int64_t>(rows.size()) > max_items - outcome.Count) {
      rows.resize(static_cast<std::size_t>(max_items - outcome.Count));
    }
    const auto n = static_cast<std::int64_t>(rows.size());
    if (n != 0) {
      if (std::optional<errors::CustomError> consumed = consumer(ctx, std::move(rows))) {
        outcome.Err = std::move(consumed);
        return outcome;
      }
    }
    outcome.Count += n;
    if (max_items > 0 && outcome.Count >= max_items) return outcome;

    std::string next = page.Page.GetNextURL();
    if (next.empty()) return outcome;
    if (!fetched.insert(next).second) {
      outcome.Err = errors::SignalError(
          errors::CustomErrorKind::KindBadURL, "",
          base::Errorf("next page address {} repeats a page already fetched in this walk",
                       providers::RedactURL(next)));
      return outcome;
    }
    address = std::move(next);
  }
}

// Pagination over the user's specific tickers: none → one walk with `params` as given; one → one
// walk with `param_name` set to it; several → one walk per ticker, in order, sharing `max_items`
// and stopping at the first error. `params` itself is never changed.
template <class P, class T>
FetchOutcome fetchPolygonWithSpecificTickers(
    const base::Context& ctx, providers::APIProvider* provider, const std::string& base_url,
    const QueryValues& params, std::int64_t max_items, const TickerPrefixFunction& prefix,
    const std::vector<std::string>& specific_tickers, const std::string& param_name,
    const PageProcessor<P, T>& processor, const PageConsumer<T>& consumer,
    providers::FetcherCategory category) {
  const std::vector<std::string> tickers = normalizeAndDedup(specific_tickers, prefix);
  if (tickers.empty())
    return Pagination<P, T>(ctx, provider, base_url, params, max_items, processor, consumer,
                            category);
  if (tickers.size() == 1) {
    QueryValues one = params;
    one[param_name] = {tickers.front()};
    return Pagination<P, T>(ctx, provider, base_url, one, max_items, processor, consumer, category);
  }
  FetchOutcome total;
  for (const std::string& ticker : tickers) {
    if (max_items > 0 && total.Count >= max_items) break;
    QueryValues one = params;
    one[param_name] = {ticker};
    const std::int64_t remaining =
        max_items > 0 ? std::max<std::int64_t>(max_items - total.Count, 0) : 0;
    FetchOutcome walked =
        Pagination<P, T>(ctx, provider, base_url, one, remaining, processor, consumer, category);
    total.Count += walked.Count;
    if (walked.Err) {
      total.Err = std::move(walked.Err);
      return total;
    }
  }
  return total;
}

}  // namespace qv::fetchers
