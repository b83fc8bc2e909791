#include "fake_provider/polygon_aggregates.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "fake_provider/bar_series.h"
#include "fake_provider/market_calendar.h"
#include "fake_provider/market_sessions.h"
#include "fake_provider/provider_bodies.h"

namespace qv::fake {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kDefaultLimit = 5000;
constexpr int kMaxLimit = 50000;

std::optional<std::int64_t> parseInt(std::string_view text) {
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// A date means the whole day in the market's zone: its midnight for {from}, its last
// millisecond for {to}.
std::optional<std::int64_t> parseBound(const std::string& text, bool is_end, bool utc_days) {
  if (auto ms = parseInt(text)) return *ms;
  auto day = ParseDate(text);
  if (!day) return std::nullopt;
  std::int64_t d = *day + (is_end ? 1 : 0);
  std::int64_t midnight = utc_days ? d * kDayMs : NewYorkMidnight(d);
  return is_end ? midnight - 1 : midnight;
}

Json barJson(const Bar& bar, Market market) {
  Json out;
  if (market != Market::kIndices) {
    if (market == Market::kStocks || market == Market::kCrypto) {
      out["v"] = bar.volume;  // a float on the wire, "642646396.0"
    } else {
      out["v"] = static_cast<std::int64_t>(bar.volume);
    }
    out["vw"] = bar.vwap;
  }
  out["o"] = bar.open;
  out["c"] = bar.close;
  out["h"] = bar.high;
  out["l"] = bar.low;
  out["t"] = bar.start;
  if (market != Market::kIndices) out["n"] = bar.transactions;
  return out;
}

}  // namespace

HttpResponse Aggregates(const ServiceContext& context, const HttpRequest& request,
                        const AggregatesPath& path) {
  std::string ticker = PercentDecode(path.ticker_segment, false);
  Market market = MarketOfTicker(ticker);
  auto multiplier = parseInt(path.multiplier);
  if (!multiplier || *multiplier < 1 || *multiplier > 100000) {
    return PolygonError(400, "Could not parse the multiplier: " + path.multiplier);
  }
  auto span = ParseTimespan(path.timespan);
  if (!span) return PolygonError(400, "Could not parse the timespan: " + path.timespan);
  bool utc_days = market == Market::kForex;
  auto from = parseBound(path.from, false, utc_days);
  auto to = parseBound(path.to, true, utc_days);
  if (!from || !to) return PolygonError(400, "Could not parse the time parameter: from/to");

  QueryParams settings = request.query;
  if (auto cursor = request.query.Get("cursor")) {
    auto decoded = Base64UrlDecode(*cursor);
    if (!decoded) return PolygonError(400, "invalid cursor");
    settings = QueryParams::Parse(*decoded);
  }
  std::int64_t limit = kDefaultLimit;
  if (auto text = settings.Get("limit")) {
    auto value = parseInt(*text);
    if (!value || *value < 1) return PolygonError(400, "limit: must be a positive integer");
    limit = std::min<std::int64_t>(*value, kMaxLimit);
  }
  std::string sort = settings.GetOr("sort", "asc");
  if (sort != "asc" && sort != "desc") return PolygonError(400, "sort: must be asc or desc");
  std::string adjusted_text = settings.GetOr("adjusted", "true");
  if (adjusted_text != "true" && adjusted_text != "false") {
    return PolygonError(400, "adjusted: must be true or false");
  }

  std::int64_t now = NowMs();
  if (*from > now + kDayMs) return PolygonNotAuthorized(kPlanTimeframeMessage);

  // Unknown tickers, and tickers without their market's prefix, get an empty answer. The
  // synthetic history begins at the Unix epoch. The work of one page stays bounded: closed
  // stretches are jumped, a window counts only its base bars up to now, and the page ends at
  // `limit` base bars, leaving the rest to next_url.
  std::int64_t first_start = std::max<std::int64_t>(*from, 0);
  std::int64_t last_start = context.universe.Knows(ticker) ? std::min(*to, now) : -1;
  BarSeries series(ticker, *span, static_cast<int>(*multiplier), first_start, now);
  std::vector<Bar> bars;
  std::optional<std::int64_t> next_start;  // where the next page begins
  std::int64_t base_total = 0;
  bool ascending = sort == "asc";
  std::int64_t cursor_time = ascending ? first_start : last_start;
  for (;;) {
    std::optional<Bar> bar = ascending ? series.FirstAtOrAfter(cursor_time, last_start)
                                       : series.LastAtOrBefore(cursor_time, first_start);
    if (!bar) break;
    if (NextOpen(market, bar->start) > now) {  // the window has begun but nothing traded yet
      if (ascending) break;
      cursor_time = bar->start - 1;
      continue;
    }
    if (!bars.empty() && base_total + bar->base_count > limit) {
      next_start = bar->start;
      break;
    }
    base_total += bar->base_count;
    cursor_time = ascending ? bar->end : bar->start - 1;
    bars.push_back(*bar);
  }

  Json body;
  body["ticker"] = ticker;
  body["queryCount"] = base_total;
  if (market != Market::kIndices) {
    body["resultsCount"] = bars.size();
    body["adjusted"] = adjusted_text == "true";
  }
  if (!bars.empty()) {
    Json results = Json::array();
    for (const Bar& bar : bars) results.push_back(barJson(bar, market));
    body["results"] = std::move(results);
  }
  body["status"] = "OK";
  body["request_id"] = NextRequestId();
  if (!bars.empty()) body["count"] = bars.size();
  if (next_start) {
    QueryParams cursor;
    if (settings.Has("adjusted")) cursor.Set("adjusted", adjusted_text);
    cursor.Set("limit", std::to_string(limit));
    cursor.Set("sort", sort);
    std::string next_from = ascending ? std::to_string(*next_start) : path.from;
    std::string next_to = ascending ? path.to : std::to_string(*next_start);
    body["next_url"] = context.next_url_base + "/v2/aggs/ticker/" + path.ticker_segment +
                       "/range/" + path.multiplier + "/" + path.timespan + "/" + next_from + "/" +
                       next_to + "?cursor=" + Base64UrlEncode(cursor.Encode());
  }
  return {200, "application/json", body.dump()};
}

}  // namespace qv::fake
