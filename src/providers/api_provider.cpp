/*
 * Builds and runs one market-data provider. Each provider has fixed rate-limit lanes per category,
 * a provider-wide barrier, an optional plan spacing shared by all lanes, and a retry reason for
 * status display. A request first books a slot with ReserveSleepLane and sleeps for the returned
 * wait. Afterwards it widens or narrows its lane, or pushes the barrier, based on the answer. Each
 * spacing change is published to the lane's monitoring counter. Outgoing headers are limited to
 * the provider's own origins.
 */
#include "providers/api_provider.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "config/config.h"
#include "metrics/counters.h"

namespace qv::providers {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string baseURLFrom(const char* env_name, std::string_view fallback) {
  const char* value = std::getenv(env_name);
  std::string url =
      (value != nullptr && value[0] != '\0') ? std::string(value) : std::string(fallback);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::vector<Header> bearerHeaders(const std::string& api_key) {
  return {Header{"Authorization", "Bearer " + api_key}};
}

RateLimiter::NowFunction steadyIfEmpty(RateLimiter::NowFunction now) {
  if (now) return now;
  return [] { return RateLimiter::Clock::now(); };
}

// Every category gets a lane with the same settings and the provider's clock. For a repeated
// category, emplace keeps the first lane.
std::map<FetcherCategory, std::unique_ptr<RateLimiter>> makeLanes(
    const std::vector<FetcherCategory>& categories, const APIProvider::LaneSettings& settings,
    const RateLimiter::NowFunction& now) {
  std::map<FetcherCategory, std::unique_ptr<RateLimiter>> lanes;
  for (FetcherCategory category : categories) {
    lanes.emplace(category,
                  std::make_unique<RateLimiter>(settings.initial, settings.min, settings.max, now));
  }
  return lanes;
}

// Polygon answers under both its old and its new name; next-page addresses may name either.
constexpr std::string_view kPolygonOfficialOrigins[] = {"https://api.polygon.io",
                                                        "https://api.massive.com"};

// The base address's origin is skipped if it does not parse. For Polygon, both official hosts are
// always added, and value() relies on those constant addresses parsing.
std::vector<Origin> ownOrigins(std::string_view provider_id, std::string_view base_url) {
  std::vector<Origin> origins;
  if (std::optional<Origin> base = OriginOf(base_url)) origins.push_back(std::move(*base));
  if (provider_id == kPolygonProviderID) {
    for (std::string_view official : kPolygonOfficialOrigins)
      origins.push_back(OriginOf(official).value());
  }
  return origins;
}

}  // namespace

std::string PolygonBaseURL() {
  return baseURLFrom(kPolygonBaseURLEnv, kPolygonDefaultBaseURL);
}
std::string AlphaVantageBaseURL() {
  return baseURLFrom(kAlphaVantageBaseURLEnv, kAlphaVantageDefaultBaseURL);
}

// own_origins_ reads enum_ and base_url_, and lanes_ reads now_. Members initialize in declaration
// order, so these depend on the class declaring those members earlier.
APIProvider::APIProvider(std::string provider_id, std::string label, std::string api_key,
                         std::vector<Header> headers,
                         const std::vector<FetcherCategory>& categories, LaneSettings lane_settings,
                         ProviderOptions options, Nanos plan_spacing,
                         std::shared_ptr<RequestQuota> quota)
    : enum_(std::move(provider_id)),
      label_(std::move(label)),
      api_key_(std::move(api_key)),
      headers_(std::move(headers)),
      base_url_(std::move(options.base_url)),
      own_origins_(ownOrigins(enum_, base_url_)),
      transient_backoff_(options.transient_backoff),
      now_(steadyIfEmpty(std::move(options.now))),
      client_(options.http),
      lanes_(makeLanes(categories, lane_settings, now_)),
      plan_spacing_(plan_spacing),
      quota_(std::move(quota)) {
  // Publishing at construction lets monitoring show every lane's spacing before its first request.
  for (const auto& [category, lane] : lanes_) publishSpacing(category, *lane);
}

// The lane's spacing as the monitoring shows it: never closer than the plan allows.
void APIProvider::publishSpacing(FetcherCategory category, const RateLimiter& lane) const {
  // Suppose a free Polygon lane has narrowed to 50 ms. Monitoring still shows 12 s, because the
  // plan spacing is the larger value.
  metrics::Lane(enum_, category)
      .spacing_ns.store(std::max(lane.CurrentThrottle(), plan_spacing_).count(),
                        std::memory_order_relaxed);
}

// The map is const after construction, so lookups need no lock.
RateLimiter* APIProvider::Lane(FetcherCategory category) const {
  auto it = lanes_.find(category);
  return it == lanes_.end() ? nullptr : it->second.get();
}

std::vector<FetcherCategory> APIProvider::Categories() const {
  std::vector<FetcherCategory> out;
  for (const auto& [category, lane] : lanes_) out.push_back(category);
  return out;
}

base::Result<APIProvider::Nanos> APIProvider::ReserveSleepLane(FetcherCategory category) {
  RateLimiter* lane = Lane(category);
  if (lane == nullptr) return base::Error("Rate limit lane does not exist");
  // The barrier is read and its mutex released before the lane's mutex is taken; a barrier in
  // the past counts as now.
  if (plan_spacing_ <= Nanos::zero()) return lane->ReserveAfter(barrierUntil());
  // One booking at a time, so that the slot the lane gives is the one the plan spacing counts
  // from (reading the clock after the booking never places the next slot too early).
  base::MutexLock plan_lock(plan_mu_);
  // With a 12 s plan spacing, the first booking finds plan_next_allowed_ at the clock's epoch and
  // may get no wait. Its slot time plus 12 s becomes the next floor. A booking on another lane 1 s
  // later therefore waits about 11 s.
  const Nanos wait = lane->ReserveAfter(std::max(barrierUntil(), plan_next_allowed_));
  // The floor is computed from the booked slot (now plus wait), so a long wait pushes the next
  // permitted request equally far.
  plan_next_allowed_ = now_() + wait + plan_spacing_;
  return wait;
}

void APIProvider::IncreaseDelayLane(FetcherCategory category) {
  if (RateLimiter* lane = Lane(category)) {
    lane->Increase();
    publishSpacing(category, *lane);
  }
}

void APIProvider::DecreaseDelayLane(FetcherCategory category) {
  if (RateLimiter* lane = Lane(category)) {
    lane->Decrease();
    publishSpacing(category, *lane);
  }
}

// The barrier only moves forward. If it already lies 2 s ahead, a 500 ms call leaves it unchanged.
void APIProvider::EnforceGlobalDelay(Nanos d) {
  base::MutexLock lock(mu_);
  const Clock::time_point target = now_() + d;
  if (target > global_next_allowed_) global_next_allowed_ = target;
}

void APIProvider::NoteRetry(std::string reason) {
  base::MutexLock lock(retry_mu_);
  retry_reason_ = std::move(reason);
}

void APIProvider::ClearRetry() {
  base::MutexLock lock(retry_mu_);
  retry_reason_.reset();
}

std::optional<std::string> APIProvider::PendingRetry() const {
  base::MutexLock lock(retry_mu_);
  // The reason is returned by value while the lock is held.
  return retry_reason_;
}

APIProvider::Clock::time_point APIProvider::barrierUntil() const {
  base::MutexLock lock(mu_);
  return global_next_allowed_;
}

// The plan must be exactly "free", case included, to get the 12 s spacing; any other string, empty
// included, gets 50 ms.
std::shared_ptr<APIProvider> InitPolygonProvider(std::string api_key, std::string_view plan,
                                                 ProviderOptions options) {
  // The free plan allows five requests a minute; paid plans are limited only by fair use.
  const APIProvider::Nanos initial =
      plan == "free" ? APIProvider::Nanos(seconds(12)) : milliseconds(50);
  // An empty base address falls back to the environment variable or the default.
  if (options.base_url.empty()) options.base_url = PolygonBaseURL();
  const LaneSettings lanes =
      options.lanes.value_or(LaneSettings{initial, milliseconds(10), seconds(13)});
  std::vector<Header> headers = bearerHeaders(api_key);
  // Lanes given by the options replace the plan's spacing too.
  const APIProvider::Nanos plan_spacing = plan == "free" && !options.lanes
                                              ? APIProvider::Nanos(seconds(12))
                                              : APIProvider::Nanos::zero();
  return std::make_shared<APIProvider>(
      std::string(kPolygonProviderID), std::string(kPolygonLabel), std::move(api_key),
      std::move(headers),
      std::vector<FetcherCategory>{FetcherCategory::PolygonStocks, FetcherCategory::PolygonOptions,
                                   FetcherCategory::PolygonCrypto, FetcherCategory::PolygonForex,
                                   FetcherCategory::PolygonIndices,
                                   FetcherCategory::PolygonFutures},
      lanes, std::move(options), plan_spacing);
}

// The plan does not affect Alpha Vantage's lanes. Its daily allowance arrives only through quota.
std::shared_ptr<APIProvider> InitAlphaVantageProvider(std::string api_key,
                                                      std::string_view /*plan*/,
                                                      ProviderOptions options,
                                                      std::shared_ptr<RequestQuota> quota) {
  if (options.base_url.empty()) options.base_url = AlphaVantageBaseURL();
  const LaneSettings lanes =
      options.lanes.value_or(LaneSettings{milliseconds(200), milliseconds(10), seconds(13)});
  std::vector<Header> headers = bearerHeaders(api_key);
  return std::make_shared<APIProvider>(
      std::string(kAlphaVantageProviderID), std::string(kAlphaVantageLabel), std::move(api_key),
      std::move(headers), std::vector<FetcherCategory>{FetcherCategory::AVStocks}, lanes,
      std::move(options), APIProvider::Nanos::zero(), std::move(quota));
}

std::optional<std::int64_t> AlphaVantageDailyLimit(std::string_view plan) {
  constexpr std::int64_t kFreeRequestsPerDay = 25;
  // Only an exact match with config::kPlanFree yields a limit; every other plan yields none.
  if (plan == config::kPlanFree) return kFreeRequestsPerDay;
  return std::nullopt;
}

const std::vector<Header>& APIProvider::HeadersFor(std::string_view address) const {
  // A function-local static empty vector, so returning a reference to it stays valid after the
  // call.
  static const std::vector<Header> kNone;
  const std::optional<Origin> origin = OriginOf(address);
  // An address whose origin cannot be parsed receives no headers, which keeps the key off it.
  if (!origin) return kNone;
  return std::find(own_origins_.begin(), own_origins_.end(), *origin) != own_origins_.end()
             ? headers_
             : kNone;
}

}  // namespace qv::providers
