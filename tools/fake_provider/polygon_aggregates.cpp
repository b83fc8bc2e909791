#include "fake_provider/polygon_aggregates.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "fake_provider/bar_series.h"
#include "fake_provider/market_calendar.h"
#include "fake_provider/market_sessions.h"
#include "fake_provider/provider_bodies.h"
#include "fake_provider/query_params.h"

namespace qv::fake {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kDefaultLimit = 5000;
constexpr int kMaxLimit = 50000;

// A date means the whole day in the market's zone: its midnight for {from}, its last
// millisecond for {to}.
std::optional<std::int64_t> parseBound(const std::string& text, bool is_end, bool utc_days) {
  if (auto ms = ParseInt64(text)) return *ms;
  auto day = ParseDate(text);
  if (!day) return std::nullopt;
  std::int64_t d = *day + (is_end ? 1 : 0);
  std::int64_t midnight = utc_days ? d * kDayMs : NewYorkMidnight(d);
  return is_end ? midnight - 1 : midnight;
}

// The body is written straight into one string: a page of 50,000 bars as JSON values would cost
// several allocations per field. Numbers are spelled in the shortest form that reads back as the
// value, with ".0" after a whole float, as nlohmann::json's dump spells them.
class BodyWriter {
 public:
  explicit BodyWriter(std::size_t reserve) { out_.reserve(reserve); }

  BodyWriter& Raw(std::string_view text) {
    out_.append(text.data(), text.size());
    return *this;
  }
  BodyWriter& Text(std::string_view text) { return Raw(Json(text).dump()); }
  BodyWriter& Int(std::int64_t value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
    return *this;
  }
  BodyWriter& Double(double value) {
    char buffer[64];
    char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, static_cast<std::size_t>(end - buffer));
    return *this;
  }
  // A value that BarSeries rounded to `decimals` places: its shortest text is the rounded
  // integer with the point put back, so no general float formatting is needed. Anything else
  // (a value that is not such a rounding, very small or with more than 15 digits) goes the
  // general way.
  BodyWriter& Rounded(double value, int decimals) {
    static constexpr double kScales[] = {1.0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
    static constexpr std::int64_t kPowers[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
    const double scaled = value * kScales[decimals];
    if (!(std::fabs(value) >= 1e-3 && std::fabs(scaled) < 1e15)) return Double(value);
    const std::int64_t units = std::llround(scaled);
    if (static_cast<double>(units) / kScales[decimals] != value) return Double(value);

    std::uint64_t magnitude = static_cast<std::uint64_t>(units < 0 ? -units : units);
    std::uint64_t whole = magnitude / static_cast<std::uint64_t>(kPowers[decimals]);
    std::uint64_t fraction = magnitude % static_cast<std::uint64_t>(kPowers[decimals]);
    char buffer[48];
    char* end = buffer;
    if (units < 0) *end++ = '-';
    end = std::to_chars(end, buffer + sizeof buffer, whole).ptr;
    *end++ = '.';
    if (fraction == 0) {
      *end++ = '0';
    } else {
      int digits = decimals;
      while (fraction % 10 == 0) {
        fraction /= 10;
        --digits;
      }
      for (int i = digits - 1; i >= 0; --i) {
        end[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
      }
      end += digits;
    }
    out_.append(buffer, static_cast<std::size_t>(end - buffer));
    return *this;
  }
  BodyWriter& Bool(bool value) { return Raw(value ? "true" : "false"); }

  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// {"v","vw","o","c","h","l","t","n"}; index bars carry only o c h l t.
void writeBar(BodyWriter& out, const Bar& bar, Market market) {
  const int decimals = PriceDecimals(market);
  out.Raw("{");
  if (market != Market::kIndices) {
    out.Raw("\"v\":");
    if (market == Market::kStocks || market == Market::kCrypto) {
      // A float on the wire, "642646396.0"; crypto volumes have six decimals.
      out.Rounded(bar.volume, market == Market::kCrypto ? 6 : 0);
    } else {
      out.Int(static_cast<std::int64_t>(bar.volume));
    }
    out.Raw(",\"vw\":").Rounded(bar.vwap, decimals).Raw(",");
  }
  out.Raw("\"o\":").Rounded(bar.open, decimals).Raw(",\"c\":").Rounded(bar.close, decimals);
  out.Raw(",\"h\":").Rounded(bar.high, decimals).Raw(",\"l\":").Rounded(bar.low, decimals);
  out.Raw(",\"t\":").Int(bar.start);
  if (market != Market::kIndices) out.Raw(",\"n\":").Int(bar.transactions);
  out.Raw("}");
}

}  // namespace

HttpResponse Aggregates(const ServiceContext& context, const HttpRequest& request,
                        const AggregatesPath& path) {
  std::string ticker = PercentDecode(path.ticker_segment, false);
  Market market = MarketOfTicker(ticker);
  auto multiplier = ParseInt64(path.multiplier);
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
    auto value = ParseInt64(*text);
    if (!value || *value < 1) return PolygonError(400, "limit: must be a positive integer");
    limit = std::min<std::int64_t>(*value, kMaxLimit);
  }
  std::string sort = settings.GetOr("sort", "asc");
  if (sort != "asc" && sort != "desc") return PolygonError(400, "sort: must be asc or desc");
  std::string adjusted_text = settings.GetOr("adjusted", "true");
  if (adjusted_text != "true" && adjusted_text != "false") {
    return PolygonError(400, "adjusted: must be true or false");
  }

  std::int64_t now = context.live->Now();
  if (*from > now + kDayMs) return PolygonNotAuthorized(kPlanTimeframeMessage);

  // Unknown tickers, and tickers without their market's prefix, get an empty answer. The
  // synthetic history begins at the Unix epoch. The work of one page stays bounded: closed
  // stretches are jumped, a window counts only its base bars up to now, and the page ends at
  // `limit` base bars, leaving the rest to next_url.
  std::int64_t first_start = std::max<std::int64_t>(*from, 0);
  std::int64_t last_start = context.universe.Knows(ticker) ? std::min(*to, now) : -1;
  BarSeries series(ticker, *span, static_cast<int>(*multiplier), first_start, now,
                   context.live->dropped_bars.SpansOf(ticker));
  std::vector<Bar> bars;
  bars.reserve(static_cast<std::size_t>(limit));
  std::optional<std::int64_t> next_start;  // where the next page begins
  std::int64_t base_total = 0;
  bool ascending = sort == "asc";
  std::int64_t cursor_time = ascending ? first_start : last_start;
  for (;;) {
    std::optional<Bar> bar = ascending ? series.FirstAtOrAfter(cursor_time, last_start)
                                       : series.LastAtOrBefore(cursor_time, first_start);
    if (!bar) break;
    // The window has begun but nothing traded yet. (A window that ended by now holds a traded
    // base bar, so its market opened before now.)
    if (bar->end > now && series.NextOpenAt(bar->start) > now) {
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
    bars.push_back(
        bar->end > now && context.live->partial_open_bars.load() ? series.SoFar(*bar, now) : *bar);
  }

  BodyWriter body(256 + bars.size() * 112);
  body.Raw("{\"ticker\":").Text(ticker).Raw(",\"queryCount\":").Int(base_total);
  if (market != Market::kIndices) {
    body.Raw(",\"resultsCount\":").Int(static_cast<std::int64_t>(bars.size()));
    body.Raw(",\"adjusted\":").Bool(adjusted_text == "true");
  }
  if (!bars.empty()) {
    body.Raw(",\"results\":[");
    for (std::size_t i = 0; i < bars.size(); ++i) {
      if (i > 0) body.Raw(",");
      writeBar(body, bars[i], market);
    }
    body.Raw("]");
  }
  body.Raw(",\"status\":\"OK\",\"request_id\":").Text(NextRequestId());
  if (!bars.empty()) body.Raw(",\"count\":").Int(static_cast<std::int64_t>(bars.size()));
  if (next_start) {
    QueryParams cursor;
    if (settings.Has("adjusted")) cursor.Set("adjusted", adjusted_text);
    cursor.Set("limit", std::to_string(limit));
    cursor.Set("sort", sort);
    std::string next_from = ascending ? std::to_string(*next_start) : path.from;
    std::string next_to = ascending ? path.to : std::to_string(*next_start);
    body.Raw(",\"next_url\":")
        .Text(context.next_url_base + "/v2/aggs/ticker/" + path.ticker_segment + "/range/" +
              path.multiplier + "/" + path.timespan + "/" + next_from + "/" + next_to +
              "?cursor=" + Base64UrlEncode(cursor.Encode()));
  }
  body.Raw("}");
  return {200, "application/json", body.Take()};
}

}  // namespace qv::fake
