/*
 * Serves the /_fake control endpoints that steer the fake. HandleControl dispatches on path and
 * method: it adds or clears faults and dropped bars, lists or clears recorded requests, sets the
 * partial-open-bars flag and the clock offset, and sets or reads the fault storm. Bodies are
 * parsed without exceptions and checked member by member. Bad input gets a 400 JSON error and an
 * unknown path or method gets a 404. drop_bars goes to BarDrops instead of the FaultTable.
 */
#include "fake_provider/control_endpoints.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

namespace qv::fake {
namespace {

using Json = nlohmann::ordered_json;

// Every answer, errors included, is a JSON body sent as application/json.
HttpResponse jsonAnswer(int status, const Json& body) {
  return {status, "application/json", body.dump()};
}

HttpResponse badRequest(std::string_view message) {
  return jsonAnswer(400, Json{{"error", message}});
}

// {"kind": "drop_bars", "ticker": "AAPL", "from": ms, "to": ms}; without "ticker" (or with "")
// every ticker's bars in the span are dropped.
HttpResponse dropBars(const Json& body, BarDrops& drops) {
  // value() falls back to the given defaults when a member is missing; the type checks below then
  // reject wrong types before any get<> is called.
  const Json ticker = body.value("ticker", Json(""));
  const Json from = body.value("from", Json());
  const Json to = body.value("to", Json());
  if (!ticker.is_string()) return badRequest("ticker must be a string");
  // Requiring from < to keeps each span non-empty, so equal values are refused.
  if (!from.is_number_integer() || !to.is_number_integer() ||
      from.get<std::int64_t>() >= to.get<std::int64_t>()) {
    return badRequest("from and to must be Unix milliseconds with from < to");
  }
  // An empty ticker is stored as is, and SpansOf then applies it to every ticker.
  drops.Add(ticker.get<std::string>(), {from.get<std::int64_t>(), to.get<std::int64_t>()});
  return jsonAnswer(200, Json{{"ok", true}});
}

HttpResponse addFault(const HttpRequest& request, FaultTable& faults, BarDrops& drops) {
  Json body = Json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return badRequest("body must be a JSON object");
  // drop_bars is routed off before ParseFaultKind, which has no entry for it.
  if (body.value("kind", Json()) == "drop_bars") return dropBars(body, drops);
  Fault fault;
  // value() with a typed default throws when the member has another type, e.g. "times": "two"; the
  // catch turns that into a 400 carrying the library's message.
  try {
    fault.path = body.value("path", std::string());
    // A body without a kind gets a status fault.
    auto kind = ParseFaultKind(body.value("kind", std::string("status")));
    if (!kind) return badRequest("unknown fault kind");
    fault.kind = *kind;
    // Each missing member takes its own default: status 500, times 1, delay 0 ms, retry_after -1.
    fault.status = body.value("status", 500);
    fault.times = body.value("times", 1);
    fault.delay = std::chrono::milliseconds(body.value("delay_ms", 0));
    fault.retry_after_seconds = body.value("retry_after", -1);
  } catch (const Json::exception& e) {
    return badRequest(e.what());
  }
  // The path is required, and the empty default fails this check.
  if (fault.path.empty() || fault.path.front() != '/') return badRequest("path must start with /");
  // A times of 0 is accepted; only negative counts are refused.
  if (fault.times < 0) return badRequest("times must be 0 or more");
  faults.Add(std::move(fault));
  return jsonAnswer(200, Json{{"ok", true}});
}

HttpResponse setStorm(const HttpRequest& request, FaultStorm& storm) {
  Json body = Json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return badRequest("body must be a JSON object");
  // share has no default, so a missing share fails the number check; seed defaults to 0.
  const Json share = body.value("share", Json());
  const Json seed = body.value("seed", Json(0));
  if (!share.is_number() || share.get<double>() < 0 || share.get<double>() > 1)
    return badRequest("share must be a number from 0 to 1");
  // A seed passes when it is unsigned or a non-negative signed integer; floats and negatives are
  // refused before get<std::uint64_t>.
  if (!seed.is_number_unsigned() && !(seed.is_number_integer() && seed.get<std::int64_t>() >= 0))
    return badRequest("seed must be a whole number of 0 or more");
  storm.Set(share.get<double>(), seed.get<std::uint64_t>());
  return jsonAnswer(200, Json{{"ok", true}});
}

// The member `key` of a JSON object body, when the body is one and the member passes `is_kind`.
std::optional<Json> bodyMember(const HttpRequest& request, const char* key,
                               bool (Json::*is_kind)() const noexcept) {
  Json body = Json::parse(request.body, nullptr, false);
  // Any failure (bad JSON, a non-object, a missing key or a wrong type) yields nullopt, which each
  // caller turns into a single 400 message.
  if (body.is_discarded() || !body.is_object() || !body.contains(key)) return std::nullopt;
  Json member = std::move(body[key]);
  // is_kind is a pointer to a Json predicate such as &Json::is_boolean, called on the member.
  if (!(member.*is_kind)()) return std::nullopt;
  return member;
}

}  // namespace

std::optional<FaultKind> ParseFaultKind(std::string_view name) {
  // Wire names of the fault kinds, looked up by a linear scan.
  static constexpr std::pair<std::string_view, FaultKind> kNames[] = {
      {"status", FaultKind::kStatus},
      {"reset_text", FaultKind::kResetText},
      {"stall", FaultKind::kStall},
      {"slow", FaultKind::kSlow},
      {"reset_mid_body", FaultKind::kResetMidBody},
      {"truncate", FaultKind::kTruncate},
      {"malformed", FaultKind::kMalformed},
      {"av_information", FaultKind::kAVInformation},
      {"html_status", FaultKind::kHtmlStatus},
      {"repeat_next_url", FaultKind::kRepeatNextUrl},
      {"av_note", FaultKind::kAVNote},
      {"av_empty", FaultKind::kAVEmptyObject},
      {"av_indented_error", FaultKind::kAVIndentedError},
      {"av_daily_limit", FaultKind::kAVDailyLimitWithKey},
      {"av_per_second", FaultKind::kAVPerSecondLimit},
      {"aggs_delayed", FaultKind::kAggsDelayed},
      {"aggs_empty_results", FaultKind::kAggsEmptyResults},
      {"aggs_null_results", FaultKind::kAggsNullResults},
  };
  for (const auto& [known, kind] : kNames) {
    if (known == name) return kind;
  }
  return std::nullopt;
}

HttpResponse HandleControl(const HttpRequest& request, const ControlTargets& targets) {
  // live carries the dropped bars, the partial-open-bars flag and the clock offset.
  auto& [faults, storm, requests, live] = targets;
  if (request.path == "/_fake/faults") {
    if (request.method == "POST") return addFault(request, faults, live.dropped_bars);
    if (request.method == "DELETE") {
      faults.Clear();
      // DELETE clears faults and dropped bars together, leaving recorded requests, the storm and
      // the live settings as they are.
      live.dropped_bars.Clear();
      return jsonAnswer(200, Json{{"ok", true}});
    }
  } else if (request.path == "/_fake/requests") {
    if (request.method == "GET") {
      Json list = Json::array();
      // Each recorded request is listed with its method, target and authorization.
      for (const RecordedRequest& r : requests.Snapshot()) {
        list.push_back(
            Json{{"method", r.method}, {"target", r.target}, {"authorization", r.authorization}});
      }
      return jsonAnswer(200, list);
    }
    if (request.method == "DELETE") {
      requests.Clear();
      return jsonAnswer(200, Json{{"ok", true}});
    }
  } else if (request.path == "/_fake/open_bars" && request.method == "POST") {
    // Only a boolean is accepted, so {"partial": 1} is refused.
    std::optional<Json> partial = bodyMember(request, "partial", &Json::is_boolean);
    if (!partial) return badRequest("body must be {\"partial\": true|false}");
    live.partial_open_bars.store(partial->get<bool>());
    return jsonAnswer(200, Json{{"ok", true}});
  } else if (request.path == "/_fake/clock" && request.method == "POST") {
    std::optional<Json> offset = bodyMember(request, "offset_ms", &Json::is_number_integer);
    if (!offset) return badRequest("body must be {\"offset_ms\": <integer>}");
    // Only an integer is accepted: 1.5 or "5" is refused, while a negative offset passes.
    live.clock_offset_ms.store(offset->get<std::int64_t>());
    return jsonAnswer(200, Json{{"ok", true}});
  } else if (request.path == "/_fake/storm") {
    if (request.method == "POST") return setStorm(request, storm);
    if (request.method == "GET") {
      // GET reports the storm's request and fault counters.
      const StormCounts counts = storm.Counts();
      return jsonAnswer(200, Json{{"requests", counts.requests}, {"faults", counts.faults}});
    }
  }
  // Reached for unknown paths and also for known paths with an unsupported method, e.g. PUT
  // /_fake/faults.
  return jsonAnswer(404, Json{{"error", "unknown control endpoint"}});
}

}  // namespace qv::fake
