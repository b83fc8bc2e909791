#pragma once

#include <string>
#include <string_view>

namespace qv::fetchers {

// Alpha Vantage answers every API problem (limits, bad keys, bad parameters, premium-only
// options) with HTTP 200 and a JSON object, also when CSV was asked for. This sorts a 200 body.
enum class AlphaVantageAnswerKind {
  kData,        // not a JSON object: the page that was asked for
  kThrottled,   // a per-second or per-minute limit notice: the same request succeeds later
  kDailyLimit,  // the daily request limit: no request succeeds again before the next day
  kRefused,     // any other JSON object: an error message, a premium-only option, `{}`
};

struct AlphaVantageAnswer {
  AlphaVantageAnswerKind Kind = AlphaVantageAnswerKind::kData;
  // For JSON answers, what the provider said: each member as "<key>: <text>", joined by "; ";
  // "an empty JSON object" for `{}`; the body itself when it is not a readable JSON object (also
  // one whose members nest more than 64 levels deep).
  // The caller masks the key in it before it reaches a log line or an error.
  std::string Message;
};

// Whether the body's first byte that is not a blank (space, tab, CR, LF) is `{`. No CSV page the
// service asks for starts so: its first record is a header of plain names.
bool LooksLikeJsonObject(std::string_view body);

// Sorts one HTTP 200 body. A limit is told by the notice's text, whatever its key ("Information",
// "Note", "Error Message"): a mention of a per-second or per-minute rate (the older "Note" names
// both a per-minute and a per-day rate, and a retry can clear the per-minute one) makes it
// kThrottled; otherwise a mention of a per-day rate makes it kDailyLimit. Pure; thread-safe.
AlphaVantageAnswer ClassifyAlphaVantageAnswer(std::string_view body);

}  // namespace qv::fetchers
