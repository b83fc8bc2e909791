#include "fetchers/engine/request.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fetchers/engine/alphavantage_answer.h"
#include "log/logger.h"
#include "metrics/counters.h"
#include "providers/http_client.h"
#include "providers/retry_after.h"
#include "providers/throttle_stats.h"

namespace qv::fetchers {
namespace {

using errors::CustomErrorKind;
using errors::SignalError;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr std::array<std::string_view, 20> kTransientPhrases = {
    "GOAWAY",
    "server closed idle connection",
    "unexpected EOF",
    "h2: client connection lost",
    "wsarecv:",
    "wsasend:",
    "connection reset by peer",
    "broken pipe",
    "connection refused",
    "no route to host",
    "network is unreachable",
    "connection was forcibly closed by the remote host",
    "i/o timeout",
    "I/O timeout",
    "operation timed out",
    "connection timed out",
    "tls: handshake timeout",
    "stream closed",
    "temporary failure in name resolution",
    "device or resource busy",
};

errors::CustomError noProviderError() {
  return SignalError(
      CustomErrorKind::KindUnsupportedProvider, "",
      base::Error("no provider object: the fetcher's provider ID has no provider entry"));
}

// A provider's error body may echo the caller's key; it never reaches a log or an error text.
std::string withoutKey(std::string text, const std::string& key) {
  if (key.empty()) return text;
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), providers::kRedactedValue);
    at += providers::kRedactedValue.size();
  }
  return text;
}

// What a refusing answer's body says, for an error text: the message member of a JSON answer
// ("error", "message"), else the body's text without surrounding blanks, cut at 300 bytes.
std::string providerNotice(std::string_view body) {
  if (LooksLikeJsonObject(body)) {
    const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    for (const char* key : {"error", "message"}) {
      if (parsed.is_object() && parsed.contains(key) && parsed[key].is_string())
        return parsed[key].get<std::string>();
    }
  }
  constexpr std::string_view kBlanks = " \t\r\n";
  constexpr std::size_t kLongest = 300;
  const std::size_t first = body.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return "";
  std::string_view text = body.substr(first, body.find_last_not_of(kBlanks) + 1 - first);
  if (text.size() <= kLongest) return std::string(text);
  std::size_t cut = kLongest;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // UTF-8
  return std::string(text.substr(0, cut)) + "…";
}

// The first words of a refusing status's error text: who answered and what it means.
std::string statusSummary(const providers::APIProvider& provider, int status) {
  if (status == 401 || status == 403)
    return fmt::format("{} refused the API key (HTTP {})", provider.Label(), status);
  if (status == 429) return fmt::format("{} rate limit (HTTP 429)", provider.Label());
  return fmt::format("{} answered HTTP {}", provider.Label(), status);
}

// Gateway and overload answers: the request may well succeed a moment later.
bool isTransientStatus(int status) {
  return status == 502 || status == 503 || status == 504;
}

// How far to push the provider-wide barrier after a retried answer: at least `floor`, longer when
// the answer asked for it.
std::chrono::nanoseconds backoffFor(const RequestResult& result, std::chrono::nanoseconds floor) {
  if (!result.RetryAfter) return floor;
  return std::max(floor, std::min<std::chrono::nanoseconds>(*result.RetryAfter, kMaxRetryAfter));
}

// Providers whose answers go back to the caller as they are: no retry on a status, no lane change.
bool passesAnswersThrough(const std::string& id) {
  return id == "alphavantage" || id == "finnhub" || id == "marketstack";
}

// An Alpha Vantage 200 that carries a notice instead of the page: a failure like a refusing status.
std::optional<RequestResult> alphaVantageNotice(const providers::APIProvider& provider,
                                                std::string_view body) {
  if (provider.Enum() != providers::kAlphaVantageProviderID) return std::nullopt;
  AlphaVantageAnswer answer = ClassifyAlphaVantageAnswer(body);
  std::string_view what;
  switch (answer.Kind) {
    case AlphaVantageAnswerKind::kData:
      return std::nullopt;
    case AlphaVantageAnswerKind::kThrottled:
      what = "Alpha Vantage rate limit";
      break;
    case AlphaVantageAnswerKind::kDailyLimit:
      what = "Alpha Vantage daily request limit reached, no request can succeed before tomorrow";
      break;
    case AlphaVantageAnswerKind::kRefused:
      what = "Alpha Vantage error answer";
      break;
  }
  RequestResult failed{
      "", 200,
      SignalError(
          CustomErrorKind::KindHTTPStatus, "",
          base::Error(
              fmt::format("{}: {}", what, withoutKey(std::move(answer.Message), provider.APIKey())),
              answer.Kind == AlphaVantageAnswerKind::kDailyLimit ? base::ErrorCode::kQuotaExhausted
                                                                 : base::ErrorCode::kGeneric))};
  failed.Throttled = answer.Kind == AlphaVantageAnswerKind::kThrottled;
  return failed;
}

}  // namespace

RequestResult MakeRequest(const base::Context& ctx, providers::APIProvider* provider,
                          const providers::URL& url, providers::FetcherCategory category) {
  if (provider == nullptr) return RequestResult{"", -1, noProviderError()};

  base::Result<std::chrono::nanoseconds> reserved = provider->ReserveSleepLane(category);
  if (!reserved.ok())
    return RequestResult{"", -1,
                         SignalError(CustomErrorKind::KindUnclassified, "", reserved.error())};
  const std::chrono::nanoseconds wait = reserved.value();
  providers::ObserveSleep(provider->Label(), category, wait);
  log::Debugf("[HTTP] wait for throttle={} ms", duration_cast<milliseconds>(wait).count());

  if (wait > std::chrono::nanoseconds::zero()) {
    // The booked slot is not given back on cancellation: the lane stays spaced behind it.
    if (base::Result<void> slept = ctx.SleepFor(wait); !slept.ok()) {
      return RequestResult{"", -1,
                           SignalError(CustomErrorKind::KindUnclassified,
                                       "request cancelled during throttle sleep", slept.error())};
    }
  }

  base::Result<providers::HttpRequest> request =
      providers::HttpRequest::Get(url, provider->HeadersFor(url.String()));
  if (!request.ok()) {
    return RequestResult{
        "", -1,
        SignalError(CustomErrorKind::KindRequestBuild, "",
                    base::Errorf("failed to create HTTP request: {}", request.error()))};
  }

  // Counted once the request is about to go: a wait cut short above costs the quota nothing.
  if (providers::RequestQuota* quota = provider->Quota()) {
    if (base::Result<void> taken = quota->Take(ctx); !taken.ok()) {
      log::Debugf("[HTTP] not sent, {}: {}", taken.error(), url.Redacted());
      return RequestResult{"", -1,
                           SignalError(CustomErrorKind::KindUnclassified, "", taken.error())};
    }
  }

  log::Tracef("[HTTP] [{}] request url: {}", category, url.Redacted());
  const auto sent_at = std::chrono::steady_clock::now();
  providers::ObserveFire(provider->Label(), category);
  metrics::Lane(provider->Enum(), category).requests.fetch_add(1, std::memory_order_relaxed);
  base::Result<providers::HttpResponse> answer = provider->Client().Do(ctx, request.value());
  log::Debugf("[HTTP] request duration={}ms",
              duration_cast<milliseconds>(std::chrono::steady_clock::now() - sent_at).count());

  if (!answer.ok()) {
    return RequestResult{"", -1,
                         SignalError(CustomErrorKind::KindTransport, "",
                                     base::Errorf("API request failed: {}", answer.error()))};
  }
  providers::HttpResponse& response = answer.value();
  if (response.status == 200) {
    if (response.body_error) {
      return RequestResult{
          "", 200,
          SignalError(CustomErrorKind::KindBodyRead, "",
                      base::Errorf("failed to read response body: {}", *response.body_error))};
    }
    if (std::optional<RequestResult> notice = alphaVantageNotice(*provider, response.body)) {
      log::Debugf("[HTTP] 200 with a notice instead of data: {}", url.Redacted());
      if (provider->Quota() != nullptr && notice->Err->Err->Is(base::ErrorCode::kQuotaExhausted))
        provider->Quota()->MarkUsedUp(ctx);
      return std::move(*notice);
    }
    return RequestResult{std::move(response.body), 200, std::nullopt};
  }
  // Whatever arrived of the body goes into the error; a broken-off read does not matter here.
  log::Debugf("[HTTP] {} {}", response.status, url.Redacted());
  const std::string notice =
      providerNotice(withoutKey(std::move(response.body), provider->APIKey()));
  const std::string summary = statusSummary(*provider, response.status);
  const bool refused = response.status == 401 || response.status == 403;
  RequestResult failed{"", response.status,
                       SignalError(CustomErrorKind::KindHTTPStatus, "",
                                   base::Error(notice.empty() ? summary : summary + ": " + notice,
                                               refused ? base::ErrorCode::kAccessRefused
                                                       : base::ErrorCode::kGeneric))};
  if (std::optional<std::chrono::seconds> retry_after =
          providers::ParseRetryAfter(response.retry_after, std::chrono::system_clock::now())) {
    failed.RetryAfter = *retry_after;
  }
  return failed;
}

RetryResult ThrottleAndRetry(const base::Context& ctx, providers::APIProvider* provider,
                             const providers::URL& url, providers::FetcherCategory category) {
  if (provider == nullptr) return RetryResult{"", 0, std::nullopt, noProviderError()};
  // What the last attempt met, for the error of a request that gives up.
  std::optional<base::Error> last_failure;
  // Each retried answer is noted on the provider for the runtime status, until one that is not.
  metrics::LaneCounters& counters = metrics::Lane(provider->Enum(), category);
  const auto retryAfter = [&](int attempt, const errors::CustomError& err) {
    counters.retries.fetch_add(1, std::memory_order_relaxed);
    provider->NoteRetry(fmt::format("retrying after attempt {} of {}: {}", attempt + 1,
                                    kMaxRequestAttempts, err.Text()));
    last_failure = err.Err.value_or(base::Error(err.Text()));
  };
  for (int attempt = 0;; ++attempt) {
    if (attempt == kMaxRequestAttempts) {
      provider->ClearRetry();
      return RetryResult{"", 0, std::nullopt,
                         SignalError(CustomErrorKind::KindRetriesExhausted,
                                     fmt::format("{}: gave up after {} attempts", provider->Label(),
                                                 kMaxRequestAttempts),
                                     std::move(last_failure))};
    }
    if (ctx.Done()) {
      return RetryResult{"", 0, std::nullopt,
                         SignalError(CustomErrorKind::KindRetryAborted,
                                     "context cancelled during throttle and retry",
                                     ctx.Err().value_or(base::Canceled()))};
    }

    RequestResult result = MakeRequest(ctx, provider, url, category);
    if (result.Err && isTransientStatus(result.Status)) {
      // The body of a gateway's answer is an HTML page: the status says all there is to say.
      log::Debugf("[HTTP] transient status {} — backing off", result.Status);
      counters.transient_failures.fetch_add(1, std::memory_order_relaxed);
      provider->EnforceGlobalDelay(backoffFor(result, provider->TransientBackoff()));
      retryAfter(attempt, SignalError(CustomErrorKind::KindHTTPStatus, "",
                                      base::Error(statusSummary(*provider, result.Status))));
      continue;
    }
    if (result.Err && isRetryableNetworkError(result.Err->Err)) {
      log::Debugf("[HTTP] transient network error: {} — backing off", *result.Err->Err);
      counters.transient_failures.fetch_add(1, std::memory_order_relaxed);
      provider->EnforceGlobalDelay(backoffFor(result, provider->TransientBackoff()));
      retryAfter(attempt, *result.Err);
      continue;
    }

    if (provider->Enum() == "polygon") {
      if (result.Status == 429) {
        log::Debugf("[HTTP] 429 rate-limited — increasing delay");
        counters.rate_limited.fetch_add(1, std::memory_order_relaxed);
        provider->IncreaseDelayLane(category);
        // A rate limit counts against the whole key, so every lane of the provider honours it.
        if (result.RetryAfter) {
          provider->EnforceGlobalDelay(backoffFor(result, std::chrono::nanoseconds::zero()));
        }
        retryAfter(attempt, *result.Err);
        continue;
      }
      provider->DecreaseDelayLane(category);
      provider->ClearRetry();
      return RetryResult{std::move(result.Body), result.Status, std::move(result.Err),
                         std::nullopt};
    }
    if (result.Throttled) {
      // The limit holds for the key, and the provider's one lane carries every request with it;
      // the wider spacing stays, as the same rate would meet the same limit again.
      log::Debugf("[HTTP] rate-limit notice — increasing delay");
      counters.rate_limited.fetch_add(1, std::memory_order_relaxed);
      provider->IncreaseDelayLane(category);
      retryAfter(attempt, *result.Err);
      continue;
    }
    provider->ClearRetry();
    if (passesAnswersThrough(provider->Enum())) {
      return RetryResult{std::move(result.Body), result.Status, std::move(result.Err),
                         std::nullopt};
    }
    return RetryResult{"", result.Status, std::move(result.Err),
                       SignalError(CustomErrorKind::KindRetryAborted, "",
                                   base::Error("Unknown provider in Throttle and Retry"))};
  }
}

bool isRetryableNetworkError(const std::optional<base::Error>& error) {
  if (!error) return false;
  if (error->Is(base::ErrorCode::kTimeout)) return true;
  // The resolver failed or had no answer; libcurl's text for it names no transient phrase.
  if (error->Is(base::ErrorCode::kNameResolution)) return true;
  if (std::optional<int> errnum = error->SystemErrno()) {
    if (*errnum == ECONNRESET || *errnum == ECONNABORTED || *errnum == EPIPE) return true;
  }
  std::string text;
  for (std::optional<base::Error> e = error; e; e = e->Cause())
    text.append(e->Message()).push_back('\n');
  for (std::string_view phrase : kTransientPhrases) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return error->Is(base::ErrorCode::kEndOfStream);
}

}  // namespace qv::fetchers
