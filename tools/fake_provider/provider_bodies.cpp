/*
 * Builds the canned HTTP answers a fake market-data server sends in place of real data: each
 * provider's error bodies, a gateway's HTML error page and bodies that break partway through their
 * format. The specific answers go through PolygonError, AlphaVantageNote or indentedNote and then
 * jsonAnswer, so every JSON body is one object whose keys stay in insertion order because
 * ordered_json keeps it. The two status dispatchers map a chosen HTTP status onto those builders.
 * The only shared state is NextRequestId's counter and seed, which every Polygon body draws on.
 */
#include "fake_provider/provider_bodies.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

#include "fake_provider/reply_writer.h"
#include "fake_provider/stable_hash.h"

namespace qv::fake {
namespace {

using Json = nlohmann::ordered_json;

// Compact serialisation on one line with no spaces; the indented notes use dump(4) instead.
HttpResponse jsonAnswer(int status, const Json& body) {
  return {status, "application/json", body.dump()};
}

// Alpha Vantage prints its notes with four-space indentation.
HttpResponse indentedNote(std::string_view key, std::string_view text) {
  // dump(4) spreads the single key over three lines, so a client comparing bytes sees a different
  // body than AlphaVantageNote gives for the same key and text.
  return {200, "application/json", Json{{key, text}}.dump(4)};
}

std::string invalidCallText(std::string_view function) {
  return fmt::format(
      "Invalid API call. Please retry or visit the documentation "
      "(https://www.alphavantage.co/documentation/) for {}.",
      function);
}

// Falls back to "Error" for any status ReasonPhrase has no phrase for (418 gives "Error"), so a
// body never carries an empty message.
std::string_view reasonText(int status) {
  std::string_view phrase = ReasonPhrase(status);
  return phrase.empty() ? "Error" : phrase;
}

}  // namespace

std::string NextRequestId() {
  // Both statics are set up once, on the first call. The counter is atomic, so concurrent callers
  // each draw a different n, and relaxed ordering is enough because only the count matters.
  static std::atomic<std::uint64_t> counter{0};
  // The steady clock's reading at first use becomes the seed, so the ids vary between runs of the
  // server even though the counter restarts at zero.
  static const std::uint64_t seed =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  // Hashing n and its complement with the same seed gives two 64-bit halves, each printed as 16
  // zero-padded hex digits, 32 in all.
  return fmt::format("{:016x}{:016x}", HashCombine(seed, n), HashCombine(seed, ~n));
}

HttpResponse PolygonError(int status, std::string_view error) {
  return jsonAnswer(status,
                    Json{{"status", "ERROR"}, {"request_id", NextRequestId()}, {"error", error}});
}

HttpResponse PolygonMissingKey() {
  return PolygonError(401, "API Key was not provided");
}
HttpResponse PolygonUnknownKey() {
  return PolygonError(401, "Unknown API Key");
}

HttpResponse PolygonNotAuthorized(std::string_view message) {
  return jsonAnswer(
      403,
      Json{{"status", "NOT_AUTHORIZED"}, {"request_id", NextRequestId()}, {"message", message}});
}

HttpResponse PolygonNotFound(std::string_view message) {
  return jsonAnswer(
      404, Json{{"status", "NOT_FOUND"}, {"request_id", NextRequestId()}, {"message", message}});
}

// A 204 has an empty content type and body, so the writer sends neither a Content-Type header nor
// body bytes. A 401 always reports an unknown key rather than a missing one. Statuses without a
// case, such as 400 or 503, become ERROR bodies whose error text is the reason phrase.
HttpResponse PolygonStatusAnswer(int status) {
  switch (status) {
    case 204:
      return {204, "", ""};
    case 401:
      return PolygonUnknownKey();
    case 403:
      return PolygonNotAuthorized(
          "You are not entitled to this data. Please upgrade your plan at "
          "https://polygon.io/pricing");
    case 404:
      return PolygonNotFound("The requested resource was not found");
    case 429:
      return PolygonError(429,
                          "You've exceeded the maximum requests per minute, please wait or "
                          "upgrade your subscription to continue. https://polygon.io/pricing");
    default:
      return PolygonError(status, reasonText(status));
  }
}

// The status stays 200 even for errors, as the header describes; only AlphaVantageStatusAnswer
// changes it.
HttpResponse AlphaVantageNote(std::string_view key, std::string_view text) {
  return jsonAnswer(200, Json{{key, text}});
}

HttpResponse AlphaVantageInvalidKey() {
  return AlphaVantageNote("Error Message",
                          "the parameter apikey is invalid or missing. Please claim your free API "
                          "key on (https://www.alphavantage.co/support/#api-key). It should take "
                          "less than 20 seconds.");
}

HttpResponse AlphaVantageInvalidCall(std::string_view function) {
  return AlphaVantageNote("Error Message", invalidCallText(function));
}

HttpResponse AlphaVantageIndentedInvalidCall(std::string_view function) {
  return indentedNote("Error Message", invalidCallText(function));
}

HttpResponse AlphaVantageLegacyNote() {
  return indentedNote(
      "Note",
      "Thank you for using Alpha Vantage! Our standard API call frequency is 5 calls per minute "
      "and 500 calls per day. Please visit https://www.alphavantage.co/premium/ if you would "
      "like to target a higher API call frequency.");
}

HttpResponse AlphaVantageDailyLimitForKey(std::string_view key) {
  return indentedNote(
      "Information",
      fmt::format("We have detected your API key as {} and our standard API rate limit is 25 "
                  "requests per day. Please subscribe to any of the premium plans at "
                  "https://www.alphavantage.co/premium/ to instantly remove all daily rate "
                  "limits.",
                  key));
}

HttpResponse AlphaVantagePerSecondLimit() {
  return indentedNote(
      "Information",
      "Thank you for using Alpha Vantage! Please consider spreading out your free API requests "
      "more sparingly (1 request per second). You may subscribe to any of the premium plans at "
      "https://www.alphavantage.co/premium/ to instantly remove all daily rate limits.");
}

HttpResponse AlphaVantageRateLimit() {
  return AlphaVantageNote(
      "Information",
      "Thank you for using Alpha Vantage! Our standard API rate limit is 25 requests per day. "
      "Please subscribe to any of the premium plans at https://www.alphavantage.co/premium/ to "
      "instantly remove all daily rate limits.");
}

HttpResponse AlphaVantagePremiumOutputsize(std::string_view function) {
  return AlphaVantageNote(
      "Information",
      fmt::format("Thank you for using Alpha Vantage! The outputsize=full parameter value is a "
                  "premium feature for the {} endpoint. You may subscribe to any of the premium "
                  "plans at https://www.alphavantage.co/premium/ to instantly unlock all premium "
                  "features",
                  function));
}

// A 429 reuses the daily-limit JSON body but swaps its 200 for 429. Every other status except 204
// gets the gateway's HTML page rather than JSON.
HttpResponse AlphaVantageStatusAnswer(int status) {
  if (status == 204) return {204, "", ""};
  if (status == 429) {
    HttpResponse limited = AlphaVantageRateLimit();
    limited.status = 429;
    return limited;
  }
  return GatewayHtmlAnswer(status);
}

// {0} and {1} each appear twice, in the title and in the heading; for 502 both read "502 Bad
// Gateway".
HttpResponse GatewayHtmlAnswer(int status) {
  return {status, "text/html",
          fmt::format("<html><head><title>{0} {1}</title></head><body><center><h1>{0} "
                      "{1}</h1></center></body></html>\n",
                      status, reasonText(status))};
}

HttpResponse ResetTextAnswer() {
  return {500, "text/plain; charset=utf-8", "read tcp 10.0.0.1:443: connection reset by peer"};
}

// The body breaks off inside an object and holds an invalid literal, so a JSON parser fails even
// though the status and content type look normal.
HttpResponse MalformedJsonAnswer() {
  return {200, "application/json",
          R"({"results":[{"ticker":"A","name":"Agilent Technologies Inc.","active":tru},{"t":)"};
}

HttpResponse MalformedCsvAnswer() {
  // An unclosed quote and a short row: no RFC 4180 reader accepts this.
  return {200, "application/x-download",
          "timestamp,open,high,low,close,volume\r\n2024-01-02 09:35:00,\"187.1500,187.9\r\n"};
}

}  // namespace qv::fake
