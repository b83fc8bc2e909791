/*
 * Maps tickers to markets and markets to daily trading sessions, then answers open and close
 * questions by scanning those sessions one day at a time. Each session is built from New York
 * local hours and converted to UTC, so daylight-saving changes shift its UTC bounds. NextOpen and
 * LastCloseBefore look at no more than kSearchDays local days. When no session qualifies, they
 * fall back to a time shifted by that many days.
 */
#include "fake_provider/market_sessions.h"

#include <algorithm>

#include "fake_provider/market_calendar.h"

namespace qv::fake {
namespace {

// Long enough to cross any run of weekends and holidays.
constexpr int kSearchDays = 16;

Session localSpan(std::int64_t day, std::int64_t from_ms, std::int64_t to_ms) {
  // A `to_ms` of kDayMs is the next local midnight, so an all-day span lasts until the following
  // local day begins, even across a DST change.
  return {NewYorkLocalToUtc(day * kDayMs + from_ms), NewYorkLocalToUtc(day * kDayMs + to_ms)};
}

}  // namespace

Market MarketOfTicker(std::string_view ticker) {
  // The prefix counts only when something follows it; "O:" alone or an unknown letter is treated
  // as a stock ticker.
  if (ticker.size() > 2 && ticker[1] == ':') {
    switch (ticker[0]) {
      case 'O':
        return Market::kOptions;
      case 'I':
        return Market::kIndices;
      case 'C':
        return Market::kForex;
      case 'X':
        return Market::kCrypto;
      default:
        break;
    }
  }
  return Market::kStocks;
}

std::optional<Session> SessionOfDay(Market market, std::int64_t day) {
  switch (market) {
    case Market::kStocks:
      if (!IsTradingDay(day)) return std::nullopt;
      return localSpan(day, 4 * kHourMs, 20 * kHourMs);
    case Market::kOptions:
    case Market::kIndices:
      if (!IsTradingDay(day)) return std::nullopt;
      return localSpan(day, 9 * kHourMs + 30 * kMinuteMs, 16 * kHourMs);
    case Market::kForex:
      switch (Weekday(day)) {
        case 6:
          return std::nullopt;
        case 0:
          return localSpan(day, 17 * kHourMs, kDayMs);
        case 5:
          return localSpan(day, 0, 17 * kHourMs);
        default:
          return localSpan(day, 0, kDayMs);
      }
    case Market::kCrypto:
      return localSpan(day, 0, kDayMs);
  }
  return std::nullopt;
}

bool InRegularHours(std::int64_t utc_ms) {
  std::int64_t day = NewYorkLocalDay(utc_ms);
  if (!IsTradingDay(day)) return false;
  Session regular = localSpan(day, 9 * kHourMs + 30 * kMinuteMs, 16 * kHourMs);
  return utc_ms >= regular.open && utc_ms < regular.close;
}

std::int64_t NextOpen(Market market, std::int64_t t) {
  std::int64_t day = NewYorkLocalDay(t);
  for (int i = 0; i < kSearchDays; ++i) {
    auto session = SessionOfDay(market, day + i);
    // Returns the first session that has not yet closed; when `t` already falls inside it, `t`
    // itself is returned.
    if (session && t < session->close) return std::max(t, session->open);
  }
  return t + kSearchDays * kDayMs;
}

std::int64_t LastCloseBefore(Market market, std::int64_t t) {
  std::int64_t day = NewYorkLocalDay(t);
  for (int i = 0; i < kSearchDays; ++i) {
    auto session = SessionOfDay(market, day - i);
    // Mirrors NextOpen going backwards: returns the first earlier session that opened before `t`,
    // clipped to `t`.
    if (session && session->open < t) return std::min(t, session->close);
  }
  return t - kSearchDays * kDayMs;
}

}  // namespace qv::fake
