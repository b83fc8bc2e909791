#include "fetchers/engine/alphavantage_answer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <span>

namespace qv::fetchers {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";
// A body that is not even readable JSON goes into the error as it came, up to this length.
constexpr std::size_t kMaxQuotedBody = 1024;
// Members nesting deeper than this make a body unreadable. No notice nests, and dump() recurses
// once per level: a body of a few hundred kilobytes of brackets would overflow the stack.
constexpr int kMaxDepth = 64;

bool containsNoCase(std::string_view text, std::string_view phrase) {
  return std::search(text.begin(), text.end(), phrase.begin(), phrase.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

bool mentionsAny(std::string_view text, std::span<const std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [text](std::string_view phrase) { return containsNoCase(text, phrase); });
}

AlphaVantageAnswerKind kindOfNotice(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kShortWindows = {"per second", "per minute"};
  static constexpr std::array<std::string_view, 1> kDay = {"per day"};
  if (mentionsAny(text, kShortWindows)) return AlphaVantageAnswerKind::kThrottled;
  if (mentionsAny(text, kDay)) return AlphaVantageAnswerKind::kDailyLimit;
  return AlphaVantageAnswerKind::kRefused;
}

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

bool LooksLikeJsonObject(std::string_view body) {
  const std::size_t first = body.find_first_not_of(kBlanks);
  return first != std::string_view::npos && body[first] == '{';
}

AlphaVantageAnswer ClassifyAlphaVantageAnswer(std::string_view body) {
  if (!LooksLikeJsonObject(body)) return {};
  bool too_deep = false;
  const nlohmann::json parsed = nlohmann::json::parse(
      body,
      [&too_deep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        too_deep = too_deep || depth > kMaxDepth;
        return !too_deep;  // keeps nothing more once too deep
      },
      /*allow_exceptions=*/false);
  if (too_deep || !parsed.is_object()) {
    return {AlphaVantageAnswerKind::kRefused, std::string(trimmed(body).substr(0, kMaxQuotedBody))};
  }
  if (parsed.empty()) return {AlphaVantageAnswerKind::kRefused, "an empty JSON object"};

  // A notice that names a limit decides, whatever else the object holds; a short window first.
  AlphaVantageAnswer answer{AlphaVantageAnswerKind::kRefused, ""};
  for (const auto& [key, value] : parsed.items()) {
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    if (!answer.Message.empty()) answer.Message += "; ";
    answer.Message += key + ": " + text;
    const AlphaVantageAnswerKind kind = kindOfNotice(text);
    if (kind == AlphaVantageAnswerKind::kThrottled ||
        answer.Kind == AlphaVantageAnswerKind::kRefused)
      answer.Kind = kind;
  }
  return answer;
}

}  // namespace qv::fetchers
