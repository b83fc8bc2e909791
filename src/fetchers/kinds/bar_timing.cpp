/*
 * Works out how the bars of a configured bars fetcher lie in time, from the data kind's zero
 * record and the configured interval name. The record is matched to its catalogue entry by
 * address, and only time-bound kinds qualify. The interval is then looked up in a fixed table that
 * gives its period and, for fixed-length bars, its length. The kind's type chooses the market
 * calendar, and its provider chooses where a bar is stamped.
 */
#include "fetchers/kinds/bar_timing.h"

#include <fmt/format.h>

#include "calendar/civil_date.h"
#include "config/config.h"
#include "fetchers/kinds/catalogue.h"

namespace qv::fetchers {
namespace {

// One allowed interval name with its period; length_ms is zero for day, week and month bars, whose
// length the calendar measures instead.
struct IntervalLength {
  std::string_view name;
  calendar::BarPeriod period;
  std::int64_t length_ms;  // kFixed only
};

constexpr IntervalLength kIntervals[] = {
    {"1Sec", calendar::BarPeriod::kFixed, calendar::kSecondMs},
    {"1Min", calendar::BarPeriod::kFixed, calendar::kMinuteMs},
    {"5Min", calendar::BarPeriod::kFixed, 5 * calendar::kMinuteMs},
    {"30Min", calendar::BarPeriod::kFixed, 30 * calendar::kMinuteMs},
    {"1Hour", calendar::BarPeriod::kFixed, calendar::kHourMs},
    {"1Day", calendar::BarPeriod::kDay, 0},
    // Polygon's 7-day bars start on the day the history does, Alpha Vantage's weeks are dated by
    // their last trading day: either way one bar per calendar week.
    {"7Day", calendar::BarPeriod::kWeek, 0},
    {"1Month", calendar::BarPeriod::kMonth, 0},
};

// Matches by address, not by value: only the static object that DataKind::ZeroRecord points at is
// found, and a copy or any other record of the same class gives nullptr.
const DataKind* kindOf(const storage::FetcherPersistable& record) {
  for (const DataKind& kind : DataKinds()) {
    if (kind.ZeroRecord == &record) return &kind;
  }
  return nullptr;
}

}  // namespace

base::Result<calendar::BarTiming> BarTimingOf(const storage::FetcherPersistable& record,
                                              std::string_view interval) {
  const DataKind* kind = kindOf(record);
  // Snapshot kinds (the lists) and unrecognised records are rejected here, before the interval is
  // looked at.
  if (kind == nullptr || kind->Strategy != UpdateStrategy::kTimeBound) {
    return base::Errorf("{} holds no bars", kind != nullptr ? kind->RecordType : "this record");
  }
  const IntervalLength* length = nullptr;
  // No early break, but the names in kIntervals are distinct, so at most one candidate matches.
  for (const IntervalLength& candidate : kIntervals) {
    if (candidate.name == interval) length = &candidate;
  }
  if (length == nullptr) {
    return base::Errorf("bar interval \"{}\" is not one of {}", interval,
                        fmt::join(config::AllowedResolutions, ", "));
  }

  calendar::BarTiming timing;
  timing.interval = std::string(interval);
  timing.period = length->period;
  timing.length_ms = length->length_ms;
  // Stock, option and index bars fall through to the NYSE calendar; only forex sets a day zone,
  // and the others keep BarTiming's own default.
  if (kind->Type == config::kTypeCryptoBars) {
    timing.calendar = calendar::MarketCalendar::kContinuous;
  } else if (kind->Type == config::kTypeForexBars) {
    timing.calendar = calendar::MarketCalendar::kForex;
    timing.day_zone = calendar::DayZone::kUtc;
  } else {
    timing.calendar = calendar::MarketCalendar::kNyse;
  }
  // Alpha Vantage is the only provider stamped at the bar's end; every Polygon kind is stamped at
  // its start.
  timing.stamp = kind->ProviderID == config::kProviderAlphaVantage ? calendar::BarStamp::kEnd
                                                                   : calendar::BarStamp::kStart;
  return timing;
}

}  // namespace qv::fetchers
