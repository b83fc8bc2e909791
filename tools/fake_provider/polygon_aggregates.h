#pragma once

#include <string>
#include <vector>

#include "fake_provider/http_types.h"
#include "fake_provider/service_context.h"

namespace qv::fake {

// The five path segments after /v2/aggs/ticker/: ticker (still percent-encoded), multiplier,
// timespan, from, to.
struct AggregatesPath {
  std::string ticker_segment;
  std::string multiplier;
  std::string timespan;
  std::string from;
  std::string to;
};

// GET /v2/aggs/ticker/{ticker}/range/{multiplier}/{timespan}/{from}/{to}?adjusted&sort&limit.
// from/to are YYYY-MM-DD (whole days: New York days, UTC days for forex) or Unix ms; bars whose
// window starts in [from, to] and whose market has opened by now are served. `limit` (default 5000,
// at most 50000) counts base bars (1-unit bars; day bars for weeks and longer): a page ends before
// the bar that would pass it, and next_url repeats the path with {from} set to that bar's start
// (with sort=desc, {to}) and a cursor that carries limit, sort and adjusted. An empty range has
// no "results" key. A {from} more than a day in the future is refused with 403.
HttpResponse Aggregates(const ServiceContext& context, const HttpRequest& request,
                        const AggregatesPath& path);

}  // namespace qv::fake
