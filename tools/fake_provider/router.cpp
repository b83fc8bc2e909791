/*
 * Dispatches each request either to the Alpha Vantage handler or, after a key check, to a Polygon
 * handler chosen by the path's segments. Polygon routes compare the exact segment count as well as
 * fixed leading segments, so a list route and its detail route sharing a prefix are told apart by
 * length.
 */
#include "fake_provider/router.h"

#include <vector>

#include "fake_provider/alphavantage_handlers.h"
#include "fake_provider/polygon_aggregates.h"
#include "fake_provider/polygon_reference.h"
#include "fake_provider/provider_bodies.h"

namespace qv::fake {
namespace {

// Splits on '/' after dropping one leading slash per segment: "/v3/reference/tickers/AAPL" gives
// v3, reference, tickers, AAPL. A doubled slash yields an empty segment, and a trailing slash
// yields an empty last one.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> segments;
  while (!path.empty()) {
    if (path.front() == '/') path.remove_prefix(1);
    std::size_t slash = path.find('/');
    segments.emplace_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  return segments;
}

// True when `head` is a prefix of `segments`; callers check the exact size themselves.
bool matches(const std::vector<std::string>& segments,
             std::initializer_list<std::string_view> head) {
  if (segments.size() < head.size()) return false;
  std::size_t i = 0;
  for (std::string_view part : head) {
    if (segments[i++] != part) return false;
  }
  return true;
}

}  // namespace

bool Router::WantsCsv(const HttpRequest& request) {
  return request.query.GetOr("function", "") == "LISTING_STATUS" ||
         request.query.GetOr("datatype", "") == "csv";
}

HttpResponse Router::Handle(const HttpRequest& request) const {
  if (IsAlphaVantagePath(request.path)) {
    // The method is checked before the query, so a non-GET gets 405 whatever its parameters.
    if (request.method != "GET") return AlphaVantageStatusAnswer(405);
    return AlphaVantageQuery(context_, request);
  }
  return handlePolygon(request);
}

HttpResponse Router::handlePolygon(const HttpRequest& request) const {
  std::string key;
  constexpr std::string_view kBearer = "Bearer ";
  if (request.authorization.starts_with(kBearer)) {
    key = request.authorization.substr(kBearer.size());
  } else if (!request.authorization.empty()) {
    key = request.authorization;  // some other scheme: never a valid key
  } else {
    key = request.query.GetOr("apiKey", "");
  }
  // Key checks come before the method check, so a POST with a wrong key gets the unknown-key error
  // rather than 405.
  if (key.empty()) return PolygonMissingKey();
  if (key != context_.polygon_key) return PolygonUnknownKey();
  if (request.method != "GET") return PolygonError(405, "Method Not Allowed");

  std::vector<std::string> s = splitPath(request.path);
  if (s.size() == 3 && matches(s, {"v3", "reference", "tickers"})) {
    return ListTickers(context_, request);
  }
  if (s.size() == 4 && matches(s, {"v3", "reference", "tickers"})) {
    return TickerDetails(context_, PercentDecode(s[3], false));
  }
  if (s.size() == 4 && matches(s, {"v3", "reference", "options", "contracts"})) {
    return ListOptionContracts(context_, request);
  }
  if (s.size() == 5 && matches(s, {"v3", "reference", "options", "contracts"})) {
    return OptionContractDetails(context_, PercentDecode(s[4], false));
  }
  if (s.size() == 3 && s[0] == "futures" && s[2] == "contracts") {
    if (s[1] == "v1") return ListFuturesContracts(context_, request, true);
    if (s[1] == "vX" || s[1] == "v3") return ListFuturesContracts(context_, request, false);
  }
  // Nine segments, v2/aggs/ticker/{ticker}/range/ and then four more, handed on in order after the
  // ticker.
  if (s.size() == 9 && matches(s, {"v2", "aggs", "ticker"}) && s[4] == "range") {
    return Aggregates(context_, request, AggregatesPath{s[3], s[5], s[6], s[7], s[8]});
  }
  return PolygonNotFound("Route not found.");
}

}  // namespace qv::fake
