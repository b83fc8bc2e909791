#pragma once

#include <atomic>
#include <optional>
#include <string_view>

#include "fake_provider/fake_provider.h"
#include "fake_provider/fault_storm.h"
#include "fake_provider/fault_table.h"
#include "fake_provider/http_types.h"
#include "fake_provider/request_log.h"
#include "fake_provider/service_context.h"

namespace qv::fake {

inline constexpr std::string_view kControlPrefix = "/_fake/";

// The fake's own control API for tests in other processes:
//   POST /_fake/faults     {"path","kind","status","times","delay_ms","retry_after"} adds a fault;
//                          {"kind":"drop_bars","ticker","from","to"} drops bars from the series
//   DELETE /_fake/faults   removes every fault and every dropped span
//   GET /_fake/requests    [{"method","target","authorization"}, ...]
//   DELETE /_fake/requests forgets the recorded requests
//   POST /_fake/open_bars  {"partial": true|false} serves still-open bars with their values so
//                          far, or with their final values
//   POST /_fake/clock      {"offset_ms": n} serves data as at the real time plus n milliseconds
//   POST /_fake/storm      {"share": 0..1, "seed": n} breaks that share of the requests with
//                          faults drawn at random; share 0 ends the storm
//   GET /_fake/storm       {"requests": n, "faults": n} since the storm was last set
struct ControlTargets {
  FaultTable& faults;
  FaultStorm& storm;
  RequestLog& requests;
  LiveSwitches& live;
};
HttpResponse HandleControl(const HttpRequest& request, const ControlTargets& targets);

// "status", "reset_text", "stall", "slow", "reset_mid_body", "truncate", "malformed",
// "av_information", "html_status", "repeat_next_url", "av_note", "av_empty", "av_indented_error",
// "av_daily_limit", "aggs_delayed", "aggs_empty_results", "aggs_null_results" (the kinds that
// shape answers; "drop_bars" is read on its own).
std::optional<FaultKind> ParseFaultKind(std::string_view name);

}  // namespace qv::fake
