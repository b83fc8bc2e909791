#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "config/fetcher_category.h"
#include "providers/http_client.h"
#include "providers/rate_limiter.h"
#include "providers/request_quota.h"

namespace qv::providers {

// Row kinds and lanes share one category type.
using config::FetcherCategory;

inline constexpr std::string_view kPolygonProviderID = "polygon";
inline constexpr std::string_view kAlphaVantageProviderID = "alphavantage";
inline constexpr std::string_view kPolygonLabel = "Polygon";
inline constexpr std::string_view kAlphaVantageLabel = "Alpha Vantage";

inline constexpr std::string_view kPolygonDefaultBaseURL = "https://api.massive.com";
inline constexpr std::string_view kAlphaVantageDefaultBaseURL = "https://www.alphavantage.co";
// Environment variables that point a provider at another address (a gateway, a local fake).
inline constexpr const char* kPolygonBaseURLEnv = "QUORVANE_POLYGON_BASE_URL";
inline constexpr const char* kAlphaVantageBaseURLEnv = "QUORVANE_ALPHAVANTAGE_BASE_URL";

// The environment's address when set and not empty, else the default; without a trailing "/".
std::string PolygonBaseURL();
std::string AlphaVantageBaseURL();

// The spacing of a provider's rate-limit lanes: where each lane starts, and the bounds it widens
// and narrows within.
struct LaneSettings {
  RateLimiter::Nanos initial;
  RateLimiter::Nanos min;
  RateLimiter::Nanos max;
};

// Settings a test or a gateway may change; the defaults are the production values.
struct ProviderOptions {
  // Empty: PolygonBaseURL() / AlphaVantageBaseURL().
  std::string base_url;
  HttpClientOptions http;
  // How far a transient network failure pushes the provider-wide barrier.
  std::chrono::nanoseconds transient_backoff = std::chrono::milliseconds(500);
  // Every lane's spacing in place of the provider's and plan's own; empty for those. Tests use
  // millisecond lanes so that the waits of a widened lane do not take seconds.
  std::optional<LaneSettings> lanes;
  // The clock of the lanes and the barrier; empty for the steady clock.
  RateLimiter::NowFunction now;
};

// One configured market-data provider: identity, key, authentication headers, the HTTP client all
// its requests share, one rate-limit lane per data category, a provider-wide barrier that a
// transient network failure pushes forward so that every lane pauses, and the plan's spacing: the
// least time between any two requests of the key, whatever their lanes, which the lanes' own
// adaptive spacing never undercuts.
//
// Thread safety: every operation may be called from any thread. The lanes are created by the
// constructor and never change, so finding one takes no lock; each lane has its own mutex, and
// `mu_` guards only the barrier; the two are never held together. With a plan spacing, `plan_mu_`
// is held across a whole booking (it is taken before `mu_` or a lane's mutex, never after).
// `retry_mu_` guards only the retry reason and is never held with another. The quota, when there is
// one, locks itself.
class APIProvider {
 public:
  using Clock = RateLimiter::Clock;
  using Nanos = RateLimiter::Nanos;

  using LaneSettings = providers::LaneSettings;

  // `plan_spacing`: the least time between two requests of the key (zero: none). `quota`: the
  // key's allowance of requests per period, shared with whoever else counts against it; null for
  // none.
  APIProvider(std::string provider_id, std::string label, std::string api_key,
              std::vector<Header> headers, const std::vector<FetcherCategory>& categories,
              LaneSettings lane_settings, ProviderOptions options,
              Nanos plan_spacing = Nanos::zero(), std::shared_ptr<RequestQuota> quota = nullptr);
  APIProvider(const APIProvider&) = delete;
  APIProvider& operator=(const APIProvider&) = delete;

  // The provider ID ("polygon", "alphavantage"); the request layer branches on it.
  const std::string& Enum() const { return enum_; }
  // Display name; the key of the throttle statistics.
  const std::string& Label() const { return label_; }
  const std::string& APIKey() const { return api_key_; }
  // The authentication headers, in order.
  const std::vector<Header>& Headers() const { return headers_; }
  // The headers to send to `address`: all of them when it lies on one of the provider's own
  // origins (the base address's, or an official API host), none otherwise, so that a next-page
  // address naming another host never receives the key. Origins compare as URLs: scheme and host
  // without regard to case, a scheme's default port equal to no port.
  const std::vector<Header>& HeadersFor(std::string_view address) const;
  const HttpClient& Client() const { return client_; }
  const std::string& BaseURL() const { return base_url_; }
  Nanos TransientBackoff() const { return transient_backoff_; }
  // The key's request allowance; null when the provider counts none.
  RequestQuota* Quota() const { return quota_.get(); }

  // Books the next slot on the category's lane, no earlier than the barrier nor than the plan's
  // spacing after the previous booking of any lane, and returns the wait. Fails with
  // "Rate limit lane does not exist" for a category this provider has no lane for.
  base::Result<Nanos> ReserveSleepLane(FetcherCategory category);
  Nanos PlanSpacing() const { return plan_spacing_; }
  // Widen / narrow the category's lane; no effect for a category without a lane.
  void IncreaseDelayLane(FetcherCategory category);
  void DecreaseDelayLane(FetcherCategory category);
  // Moves the barrier to now + d unless it already lies later.
  void EnforceGlobalDelay(Nanos d);
  Clock::time_point barrierUntil() const;

  // Why the provider's requests are being retried (a rate limit, an overloaded gateway, a network
  // failure), from the retried answer until the next answer that is not retried: what the
  // runtime status shows of the jobs it holds back.
  void NoteRetry(std::string reason);
  void ClearRetry();
  std::optional<std::string> PendingRetry() const;

  // The category's lane, or null.
  RateLimiter* Lane(FetcherCategory category) const;
  std::vector<FetcherCategory> Categories() const;

 private:
  void publishSpacing(FetcherCategory category, const RateLimiter& lane) const;

  // Constant after construction.
  const std::string enum_;
  const std::string label_;
  const std::string api_key_;
  const std::vector<Header> headers_;
  const std::string base_url_;
  const std::vector<Origin> own_origins_;
  const Nanos transient_backoff_;
  const RateLimiter::NowFunction now_;
  const HttpClient client_;
  const std::map<FetcherCategory, std::unique_ptr<RateLimiter>> lanes_;
  const Nanos plan_spacing_;
  const std::shared_ptr<RequestQuota> quota_;

  mutable base::Mutex mu_;
  Clock::time_point global_next_allowed_ GUARDED_BY(mu_){};

  base::Mutex plan_mu_;
  Clock::time_point plan_next_allowed_ GUARDED_BY(plan_mu_){};

  mutable base::Mutex retry_mu_;
  std::optional<std::string> retry_reason_ GUARDED_BY(retry_mu_);
};

// Polygon: "Authorization: Bearer <key>", lanes for categories 0 to 5; plan exactly "free" spaces
// them 12 s apart, any other plan 50 ms; all within [10 ms, 13 s] (unless `options.lanes` says
// otherwise). The free plan's five requests a minute are also the provider's plan spacing: 12 s
// between any two requests, however fast the lanes have become.
std::shared_ptr<APIProvider> InitPolygonProvider(std::string api_key, std::string_view plan,
                                                 ProviderOptions options = {});
// Alpha Vantage: the same header, one lane (category 6) at 200 ms within [10 ms, 13 s] whatever the
// plan (`options.lanes` replaces the spacing). Requests must also carry the key as the "apikey"
// query value. `quota` keeps the key's requests per UTC day (see AlphaVantageDailyLimit).
std::shared_ptr<APIProvider> InitAlphaVantageProvider(
    std::string api_key, std::string_view plan, ProviderOptions options = {},
    std::shared_ptr<RequestQuota> quota = nullptr);

// The requests per UTC day an Alpha Vantage plan allows: 25 on "free"; nothing (no limit of its
// own) on the premium plans and on any other or empty plan, which only the provider's own
// daily-limit answer stops.
std::optional<std::int64_t> AlphaVantageDailyLimit(std::string_view plan);

}  // namespace qv::providers
