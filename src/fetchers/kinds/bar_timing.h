#pragma once

#include <string_view>

#include "base/result.h"
#include "calendar/gap_measure.h"
#include "storage/persistable.h"

namespace qv::fetchers {

// How the bars of a configured bars fetcher lie in time: the calendar of its market (stock,
// option and index bars trade on the NYSE's; crypto bars around the clock; forex bars in the
// weekly session), its bar length from the configured `interval` ("1Sec" ... "1Month"), and
// where its provider stamps a bar (Polygon at the window's start; Alpha Vantage intraday bars at
// its end; day and longer bars at a midnight, UTC for forex and New York's otherwise). `record`
// is a data kind's zero record (DataKind::ZeroRecord).
// Errors: "<record type> holds no bars", "bar interval \"<x>\" is not one of 1Sec, 1Min, 5Min,
// 30Min, 1Hour, 1Day, 7Day, 1Month".
base::Result<calendar::BarTiming> BarTimingOf(const storage::FetcherPersistable& record,
                                              std::string_view interval);

}  // namespace qv::fetchers
