#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "config/fetcher_category.h"
#include "errors/custom_error.h"
#include "providers/api_provider.h"
#include "providers/url.h"

namespace qv::fetchers {

// The outcome of one HTTP exchange. `Status` is -1 when no answer was received; `Body` is set
// only for a 200 whose body was read whole, which is also the only outcome without `Err`.
struct RequestResult {
  std::string Body;
  int Status = -1;
  std::optional<errors::CustomError> Err;
  // The wait a non-200 answer's Retry-After header asks for, when it carries a valid one.
  std::optional<std::chrono::nanoseconds> RetryAfter;
  // The provider asked to slow down in a 200 answer (Alpha Vantage's per-second or per-minute
  // limit notices); the retry loop treats it as a 429.
  bool Throttled = false;
};

// The last attempt's outcome, plus `LoopErr` when the retry loop itself gave up (cancellation,
// attempts used up, no provider or a provider without a retry rule). Check LoopErr first.
struct RetryResult {
  std::string Body;
  int Status = 0;
  std::optional<errors::CustomError> Err;
  std::optional<errors::CustomError> LoopErr;
};

inline constexpr int kMaxRequestAttempts = 7;
// The longest wait a Retry-After header can impose before the next attempt.
inline constexpr std::chrono::seconds kMaxRetryAfter{60};

// Sends one GET: books and waits for a slot on the category's lane (the wait ends early, with an
// error, when `ctx` ends), adds the provider's headers, and classifies every failure by kind.
// Records the wait and the send in the throttle statistics. Thread-safe; blocks the caller.
// A null provider fails with KindUnsupportedProvider.
// An Alpha Vantage 200 whose body is a JSON object is a failure of kind KindHTTPStatus (the
// provider's way of refusing, where others send a status) whose cause quotes the provider's
// notice, key masked: a per-second or per-minute limit is marked Throttled; the daily limit says
// that no request can succeed before the next day, and marks the provider's quota used up.
// With a quota, one request is taken from it just before the send; when it refuses, nothing is
// sent and its error is returned (kQuotaExhausted once the quota is used up).
RequestResult MakeRequest(const base::Context& ctx, providers::APIProvider* provider,
                          const providers::URL& url, providers::FetcherCategory category);

// MakeRequest in a loop of at most seven attempts. A transient failure (a network failure, or a
// gateway's 502, 503 or 504) pushes the provider-wide barrier and retries; for Polygon a 429 widens
// the lane and retries, and every other outcome narrows it; a Throttled answer (Alpha Vantage)
// widens the lane and retries, and the lane keeps that spacing; other providers return their
// first other outcome as it is. When a retried answer carries Retry-After, the barrier moves at
// least that far (at most kMaxRetryAfter), so no request of the provider goes out before it; the
// wait ends early, with an error, when `ctx` ends.
RetryResult ThrottleAndRetry(const base::Context& ctx, providers::APIProvider* provider,
                             const providers::URL& url, providers::FetcherCategory category);

// Whether a failure is worth retrying: a time-out, ECONNRESET / ECONNABORTED / EPIPE, an early end
// of stream, or a text anywhere in the chain that names a transient network condition.
bool isRetryableNetworkError(const std::optional<base::Error>& error);

}  // namespace qv::fetchers
