/*
 * Builds deterministic bars on demand. The constructor hashes the ticker into a seed and derives
 * from it the market, a grid for the requested bar size, a one-unit base grid and the wave phases.
 * FirstAtOrAfter and LastAtOrBefore walk the grid, skipping dropped spans and closed stretches.
 * barAt counts traded base bars through baseCount, and valuesFor prices a window from priceAt plus
 * hashed noise. NextOpenAt, inRegularHours and priceAt keep their last answer in mutable memos,
 * which even the const methods update.
 */
#include "fake_provider/bar_series.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "fake_provider/market_calendar.h"
#include "fake_provider/stable_hash.h"

namespace qv::fake {
namespace {

// Forex days run from midnight to midnight UTC; every other market uses New York days.
DayZone zoneOf(Market market) {
  return market == Market::kForex ? DayZone::kUtc : DayZone::kNewYork;
}

// Weeks and longer are built from day bars; shorter bars from bars of one unit.
Timespan baseOf(Timespan span) {
  return span == Timespan::kSecond || span == Timespan::kMinute || span == Timespan::kHour
             ? span
             : Timespan::kDay;
}

// decimals must lie in 0..6 to index kScales; roundTo(1.23456, 2) is round(123.456) / 100 = 1.23.
double roundTo(double value, int decimals) {
  static constexpr double kScales[] = {1.0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
  double scale = kScales[decimals];
  return std::round(value * scale) / scale;
}

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// 9:30 and 16:00 as offsets into a New York local day, which bound regular hours.
constexpr std::int64_t kRegularOpenMs = 9 * kHourMs + 30 * kMinuteMs;
constexpr std::int64_t kRegularCloseMs = 16 * kHourMs;

// The seed picks a level inside a band per market; e.g. a stock seed with seed % 50000 = 12345
// gives 5.0 + 123.45 = 128.45.
double basePrice(Market market, std::uint64_t seed) {
  switch (market) {
    case Market::kStocks:
      return 5.0 + static_cast<double>(seed % 50000) / 100.0;
    case Market::kOptions:
      return 0.5 + static_cast<double>(seed % 3000) / 100.0;
    case Market::kIndices:
      return 1000.0 + static_cast<double>(seed % 2000000) / 100.0;
    case Market::kForex:
      return 0.5 + static_cast<double>(seed % 15000) / 10000.0;
    case Market::kCrypto:
      return 0.5 + static_cast<double>(seed % 6000000) / 100.0;
  }
  return 1.0;
}

// The volume of a whole trading day, which valuesFor scales by base bar length and count; indices
// carry no volume, so theirs is 0.
double dailyVolume(Market market, std::uint64_t seed) {
  switch (market) {
    case Market::kStocks:
      return 1e5 + static_cast<double>(seed % 50000000);
    case Market::kOptions:
      return 10.0 + static_cast<double>(seed % 5000);
    case Market::kIndices:
      return 0.0;
    case Market::kForex:
      return 1e4 + static_cast<double>(seed % 200000);
    case Market::kCrypto:
      return 10.0 + static_cast<double>(seed % 100000) / 10.0;
  }
  return 0.0;
}

}  // namespace

int PriceDecimals(Market market) {
  switch (market) {
    case Market::kStocks:
      return 4;
    case Market::kOptions:
      return 2;
    case Market::kIndices:
      return 2;
    case Market::kForex:
      return 5;
    case Market::kCrypto:
      return 4;
  }
  return 4;
}

// The members are initialised in declaration order, so ticker_ is filled first and seed_ and
// market_ hash the member, not the moved-from argument. The base grid uses multiplier 1 and anchor
// 0, so base bars sit on plain unit boundaries whatever the request.
BarSeries::BarSeries(std::string ticker, Timespan span, int multiplier, std::int64_t anchor_ms,
                     std::int64_t horizon_ms, std::vector<DroppedSpan> dropped)
    : ticker_(std::move(ticker)),
      seed_(HashText(ticker_)),
      market_(MarketOfTicker(ticker_)),
      base_span_(baseOf(span)),
      grid_(span, multiplier, zoneOf(market_), anchor_ms),
      base_grid_(base_span_, 1, zoneOf(market_), 0),
      horizon_(horizon_ms),
      base_price_(basePrice(market_, seed_)),
      phases_{UnitFloat(HashCombine(seed_, 1)) * kTwoPi, UnitFloat(HashCombine(seed_, 2)) * kTwoPi,
              UnitFloat(HashCombine(seed_, 3)) * kTwoPi},
      dropped_(std::move(dropped)) {}

// Returns the first span whose [from_ms, to_ms) holds the window start, so overlapping spans do no
// harm.
const DroppedSpan* BarSeries::droppedAt(std::int64_t start) const {
  for (const DroppedSpan& span : dropped_) {
    if (start >= span.from_ms && start < span.to_ms) return &span;
  }
  return nullptr;
}

std::int64_t BarSeries::NextOpenAt(std::int64_t t) const {
  if (t < open_memo_.from || t >= open_memo_.to) {
    std::int64_t open = NextOpen(market_, t);
    // Sessions lie within their New York local day, so the one that holds `open` is that day's;
    // up to its close every instant from t on has the same next session.
    auto session = SessionOfDay(market_, NewYorkLocalDay(open));
    bool holds = session && session->open <= open && open < session->close;
    // When open falls inside that day's session, the memo spans [t, close). Otherwise it covers t
    // alone, and the next different instant asks NextOpen again.
    open_memo_ = {t, holds ? session->close : t + 1, open};
  }
  // Inside a session the stored open is at or before t, so t itself is returned, meaning the
  // market is open now.
  return std::max(t, open_memo_.open);
}

bool BarSeries::inRegularHours(std::int64_t t) const {
  // Recomputed only when t leaves the cached New York day. On a non-trading day regular_open and
  // regular_close stay 0, so every t in that day is outside regular hours.
  if (t < day_memo_.begin || t >= day_memo_.end) {
    std::int64_t day = NewYorkLocalDay(t);
    day_memo_ = {NewYorkMidnight(day), NewYorkMidnight(day + 1), 0, 0};
    if (IsTradingDay(day)) {
      day_memo_.regular_open = NewYorkLocalToUtc(day * kDayMs + kRegularOpenMs);
      day_memo_.regular_close = NewYorkLocalToUtc(day * kDayMs + kRegularCloseMs);
    }
  }
  return t >= day_memo_.regular_open && t < day_memo_.regular_close;
}

std::optional<Bar> BarSeries::FirstAtOrAfter(std::int64_t from, std::int64_t last_start) const {
  if (from > last_start) return std::nullopt;
  // Every jump below moves to at least index + 1, so the walk only goes forward and cannot loop in
  // place.
  std::int64_t index = grid_.IndexAtOrAfter(from);
  for (;;) {
    std::int64_t start = grid_.Start(index);
    if (start > last_start) return std::nullopt;
    if (const DroppedSpan* dropped = droppedAt(start)) {  // jump over the hole
      // Resumes at the first window starting at or after the hole's end, so a long hole costs one
      // step instead of one per window.
      index = std::max(index + 1, grid_.IndexAtOrAfter(dropped->to_ms));
      continue;
    }
    std::int64_t open = NextOpenAt(start);
    // IndexAtOrBefore(open) is the window that holds the next open, even when that window starts
    // before it.
    if (open >= grid_.End(index)) {  // closed all window long: jump to the next session
      index = std::max(index + 1, grid_.IndexAtOrBefore(open));
      continue;
    }
    // A window with an open session may still hold no traded base bar (thin trading, or all of it
    // past the horizon); then the next window is tried.
    if (auto bar = barAt(index)) return bar;
    ++index;
  }
}

std::optional<Bar> BarSeries::LastAtOrBefore(std::int64_t to, std::int64_t first_start) const {
  if (to < first_start) return std::nullopt;
  std::int64_t index = grid_.IndexAtOrBefore(to);
  for (;;) {
    std::int64_t start = grid_.Start(index);
    if (start < first_start) return std::nullopt;
    if (const DroppedSpan* dropped = droppedAt(start)) {
      // Mirrors FirstAtOrAfter: it jumps back to the last window that starts before the hole
      // begins.
      index = std::min(index - 1, grid_.IndexAtOrBefore(dropped->from_ms - 1));
      continue;
    }
    // When the last close before the window's end is at or before its start, no session overlapped
    // the window; the walk jumps to the window holding the instant just before that close.
    std::int64_t close = LastCloseBefore(market_, grid_.End(index));
    if (close <= start) {
      index = std::min(index - 1, grid_.IndexAtOrBefore(close - 1));
      continue;
    }
    if (auto bar = barAt(index)) return bar;
    --index;
  }
}

std::optional<Bar> BarSeries::barAt(std::int64_t index) const {
  std::int64_t start = grid_.Start(index);
  std::int64_t end = grid_.End(index);
  std::int64_t count = baseCount(start, end);
  // No traded base bar means the window has no bar at all.
  if (count == 0) return std::nullopt;
  return valuesFor(start, end, count);
}

std::int64_t BarSeries::baseCount(std::int64_t start, std::int64_t window_end) const {
  // Clipping at the horizon bounds the loop by the base bars that have already happened, whatever
  // the window length.
  std::int64_t end = std::min(window_end, horizon_);
  std::int64_t count = 0;
  std::int64_t index = base_grid_.IndexAtOrAfter(start);
  for (;;) {
    std::int64_t base_start = base_grid_.Start(index);
    if (base_start >= end) break;
    std::int64_t base_end = base_grid_.End(index);
    std::int64_t open = NextOpenAt(base_start);
    // A base bar with no session reaching into it is passed by jumping to the one that holds the
    // next open, so a closed weekend costs one step. If that open is at or past the end, no later
    // base bar can count.
    if (open >= base_end) {
      if (open >= end) break;
      index = std::max(index + 1, base_grid_.IndexAtOrBefore(open));
      continue;
    }
    if (baseTraded(base_start, base_end)) ++count;
    ++index;
  }
  return count;
}

bool BarSeries::baseTraded(std::int64_t start, std::int64_t /*end*/) const {
  double probability = tradeProbability(start);
  if (probability >= 1.0) return true;
  // The draw hashes only the seed and the base bar's start, so a base bar gets the same answer in
  // every request and at every bar size.
  return UnitFloat(HashCombine(seed_, static_cast<std::uint64_t>(start))) < probability;
}

double BarSeries::tradeProbability(std::int64_t start) const {
  switch (market_) {
    case Market::kStocks: {
      bool regular = inRegularHours(start);
      // Stock seconds trade often in regular hours and rarely outside them. Minute bars always
      // trade in regular hours, and hour and day bars always trade.
      if (base_span_ == Timespan::kSecond) return regular ? 0.6 : 0.08;
      if (base_span_ == Timespan::kMinute) return regular ? 1.0 : 0.6;
      return 1.0;
    }
    case Market::kOptions:
      if (base_span_ == Timespan::kSecond) return 0.05;
      if (base_span_ == Timespan::kMinute) return 0.3;
      if (base_span_ == Timespan::kHour) return 0.8;
      return 1.0;
    case Market::kIndices:
      return 1.0;
    case Market::kForex:
      return base_span_ == Timespan::kSecond ? 0.7 : 1.0;
    case Market::kCrypto:
      if (base_span_ == Timespan::kSecond) return 0.5;
      if (base_span_ == Timespan::kMinute) return 0.98;
      return 1.0;
  }
  return 1.0;
}

double BarSeries::priceAt(std::int64_t t) const {
  // A bar's close is taken at its end, which is the next bar's start.
  if (t == price_memo_.t) return price_memo_.price;
  // Three sine waves with periods of 397 days, 13 days and 1/8 day and amplitudes 0.3, 0.08 and
  // 0.01 are summed in log space. The price therefore stays positive and within exp(±0.39) of the
  // base price.
  double days = static_cast<double>(t) / static_cast<double>(kDayMs);
  double swing = 0.3 * std::sin(kTwoPi * days / 397.0 + phases_[0]) +
                 0.08 * std::sin(kTwoPi * days / 13.0 + phases_[1]) +
                 0.01 * std::sin(kTwoPi * days * 8.0 + phases_[2]);
  price_memo_ = {t, base_price_ * std::exp(swing)};
  return price_memo_.price;
}

Bar BarSeries::SoFar(const Bar& open, std::int64_t now) const {
  // An end of at least start + 1 keeps a bar opened exactly at now from having an empty span;
  // base_count comes from open unchanged.
  Bar bar = valuesFor(open.start, std::max(now, open.start + 1), open.base_count);
  bar.end = open.end;
  return bar;
}

Bar BarSeries::valuesFor(std::int64_t start, std::int64_t end, std::int64_t base_count) const {
  // The noise hash mixes in both start and end, so SoFar, which uses a different end, draws
  // different noise than the finished bar.
  std::uint64_t h = HashCombine(HashCombine(seed_, static_cast<std::uint64_t>(start)),
                                static_cast<std::uint64_t>(end));
  auto draw = [h](std::uint64_t i) { return UnitFloat(HashCombine(h, i)); };
  int decimals = PriceDecimals(market_);

  Bar bar;
  bar.start = start;
  bar.end = end;
  bar.base_count = base_count;
  bar.open = roundTo(priceAt(start) * (1.0 + 0.001 * (draw(1) - 0.5)), decimals);
  bar.close = roundTo(priceAt(end) * (1.0 + 0.001 * (draw(2) - 0.5)), decimals);
  // The high/low spread grows with the square root of the window's length in days, capped at 30
  // days: one day gives amplitude 0.011 and four days give 0.021.
  double days = std::min(static_cast<double>(end - start) / static_cast<double>(kDayMs), 30.0);
  double amplitude = 0.001 + 0.01 * std::sqrt(days);
  bar.high = roundTo(std::max(bar.open, bar.close) * (1.0 + amplitude * draw(3)), decimals);
  bar.low = roundTo(std::min(bar.open, bar.close) * (1.0 - amplitude * draw(4)), decimals);
  // Rounding can pull high below open or close, or low above them; the max and min restore low <=
  // open, close <= high.
  bar.high = std::max({bar.high, bar.open, bar.close});
  bar.low = std::min({bar.low, bar.open, bar.close});
  // vwap falls between 25% and 75% of the range and is clamped again after rounding.
  bar.vwap = std::clamp(roundTo(bar.low + (bar.high - bar.low) * (0.25 + 0.5 * draw(5)), decimals),
                        bar.low, bar.high);

  double base_ms = static_cast<double>(base_grid_.End(0) - base_grid_.Start(0));
  // The share of a day's volume per base bar is 1.5 times its length over a day, capped at 1; a
  // minute base bar gets 1.5 * 60000 / 86400000, about 0.00104.
  double share = base_span_ == Timespan::kDay ? 1.0 : std::min(1.0, base_ms * 1.5 / kDayMs);
  double volume =
      dailyVolume(market_, seed_) * share * static_cast<double>(base_count) * (0.5 + draw(6));
  switch (market_) {
    case Market::kCrypto:
      bar.volume = roundTo(volume, 6);
      // Crypto keeps fractional volume to 6 decimals, with about three transactions per unit and
      // at least 1.
      bar.transactions = std::max<std::int64_t>(1, static_cast<std::int64_t>(volume * 3));
      break;
    case Market::kIndices:
      break;
    default:
      bar.volume = std::max(1.0, std::round(volume));
      bar.transactions = std::max<std::int64_t>(
          1, static_cast<std::int64_t>(bar.volume / (market_ == Market::kStocks ? 150.0 : 5.0)));
      if (market_ == Market::kForex) bar.transactions = static_cast<std::int64_t>(bar.volume);
      break;
  }
  return bar;
}

}  // namespace qv::fake
