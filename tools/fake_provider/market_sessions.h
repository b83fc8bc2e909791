#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::fake {

enum class Market { kStocks, kOptions, kIndices, kForex, kCrypto };

// The market a Polygon ticker belongs to, by its prefix ("O:", "I:", "C:", "X:"; none: stocks).
Market MarketOfTicker(std::string_view ticker);

// A trading interval [open, close) in Unix milliseconds.
struct Session {
  std::int64_t open = 0;
  std::int64_t close = 0;
};

// When a market trades on one New York local day:
//   stocks   04:00-20:00 on exchange trading days (pre-market, regular and after-hours);
//   options, indices   09:30-16:00 on trading days;
//   forex    from Sunday 17:00 to Friday 17:00 New York time;
//   crypto   all day, every day.
std::optional<Session> SessionOfDay(Market market, std::int64_t local_day);

// The regular session (09:30-16:00) on a stock trading day.
bool InRegularHours(std::int64_t utc_ms);

// The first instant at or after `t` at which the market trades.
std::int64_t NextOpen(Market market, std::int64_t t);
// The end of the last trading moment before `t`: `t` itself when trading just before it, else
// the close of the previous session.
std::int64_t LastCloseBefore(Market market, std::int64_t t);

}  // namespace qv::fake
