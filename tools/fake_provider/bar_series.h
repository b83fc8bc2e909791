#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fake_provider/bar_drops.h"
#include "fake_provider/bar_grid.h"
#include "fake_provider/market_sessions.h"

namespace qv::fake {

struct Bar {
  std::int64_t start = 0;  // Unix ms, the window's start
  std::int64_t end = 0;    // Unix ms, exclusive
  double open = 0, high = 0, low = 0, close = 0;
  double volume = 0;
  double vwap = 0;
  std::int64_t transactions = 0;
  std::int64_t base_count = 0;  // base bars (1-unit bars; day bars for weeks and longer) inside
};

// The deterministic bars of one ticker at one bar size. A window holds a bar when at least one
// of its base bars traded: a base bar needs an open session and, where trading is thin (seconds,
// extended hours, options), passes a draw from a hash of ticker and time. Prices follow a smooth
// path set by the ticker's hash plus small per-bar noise, so the same request always gives the
// same bars and neighbouring bars join up. Always low <= open, close, vwap <= high. A bar whose
// window starts in one of the `dropped` spans does not exist.
//
// Base bars that start at or after `horizon_ms` (the present) have not traded yet, so a window
// that reaches past it counts only what came before: however long a window (a multiplier of
// 100000 years), counting its base bars takes at most one step per base bar so far.
class BarSeries {
 public:
  BarSeries(std::string ticker, Timespan span, int multiplier, std::int64_t anchor_ms,
            std::int64_t horizon_ms, std::vector<DroppedSpan> dropped = {});

  // The first bar whose window starts in [from, last_start].
  std::optional<Bar> FirstAtOrAfter(std::int64_t from, std::int64_t last_start) const;
  // The last bar whose window starts in [first_start, to].
  std::optional<Bar> LastAtOrBefore(std::int64_t to, std::int64_t first_start) const;
  // `open` (a bar of this series whose window has not ended at `now`) with the values it has so
  // far: priced as if its window ended at `now`. Its start, end and base count stay.
  Bar SoFar(const Bar& open, std::int64_t now) const;

  // NextOpen of the ticker's market, answered from the session last looked up when `t` falls
  // before that session's close and at or after the instant it was looked up for.
  std::int64_t NextOpenAt(std::int64_t t) const;

  Market market() const { return market_; }

 private:
  std::optional<Bar> barAt(std::int64_t index) const;
  std::int64_t baseCount(std::int64_t start, std::int64_t end) const;
  bool baseTraded(std::int64_t start, std::int64_t end) const;
  double tradeProbability(std::int64_t start) const;
  Bar valuesFor(std::int64_t start, std::int64_t end, std::int64_t base_count) const;
  double priceAt(std::int64_t t) const;
  bool inRegularHours(std::int64_t t) const;
  const DroppedSpan* droppedAt(std::int64_t start) const;

  std::string ticker_;
  std::uint64_t seed_;
  Market market_;
  Timespan base_span_;
  BarGrid grid_;
  BarGrid base_grid_;
  std::int64_t horizon_;
  double base_price_;
  double phases_[3];  // of the price path's three waves
  std::vector<DroppedSpan> dropped_;

  // A walk asks about neighbouring instants bar after bar, so the calendar answers of the last
  // session and day, and the last price, are kept (a series serves one request on one thread).
  struct OpenMemo {
    std::int64_t from = 0, to = 0;  // NextOpen(t) is max(t, open) for t in [from, to)
    std::int64_t open = 0;
  };
  struct DayMemo {
    std::int64_t begin = 0, end = 0;  // the New York local day [begin, end)
    std::int64_t regular_open = 0, regular_close = 0;
  };
  struct PriceMemo {
    std::int64_t t = std::numeric_limits<std::int64_t>::min();
    double price = 0;
  };
  mutable OpenMemo open_memo_;
  mutable DayMemo day_memo_;
  mutable PriceMemo price_memo_;
};

// How many decimals the market quotes prices with.
int PriceDecimals(Market market);

}  // namespace qv::fake
