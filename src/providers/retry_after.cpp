#include "providers/retry_after.h"

#include <curl/curl.h>

#include <cstdint>
#include <limits>
#include <string>

namespace qv::providers {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::chrono::seconds deltaSeconds(std::string_view digits) {
  // Nine digits (over 31 years) cannot overflow; more saturate there.
  constexpr std::size_t kMaxDigits = 9;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() > kMaxDigits) return std::chrono::seconds(999'999'999);
  long long value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return std::chrono::seconds(value);
}

// Every HTTP-date form begins with a day name ("Wed," / "Wednesday," / "Wed ") and names the
// month in letters, so a value without them is not a date even where libcurl's lenient date
// reader would make one of it.
bool looksLikeHTTPDate(std::string_view text) {
  std::size_t letters = 0;
  while (letters < text.size() && isLetter(text[letters])) ++letters;
  if (letters < 3 || letters >= text.size() || (text[letters] != ',' && text[letters] != ' '))
    return false;
  for (char c : text) {
    if (!isLetter(c) && !isDigit(c) && c != ' ' && c != ',' && c != ':' && c != '-') return false;
  }
  return true;
}

}  // namespace

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  const std::string_view text = trimmed(value);
  if (text.empty()) return std::nullopt;
  bool all_digits = true;
  for (char c : text) all_digits = all_digits && isDigit(c);
  if (all_digits) return deltaSeconds(text);
  if (!looksLikeHTTPDate(text)) return std::nullopt;

  const std::string owned(text);
  const time_t when = curl_getdate(owned.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  // Counted in whole seconds: libcurl reads years (20266, say) far beyond the reach of the clock's
  // nanosecond time points, which from_time_t would overflow. A date names whole seconds, so the
  // wait, rounded up so that it never ends before the date, runs from the start of the current
  // second.
  const std::int64_t current =
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  if (when <= current) return std::chrono::seconds(0);
  // Saturates where the difference would not fit: a clock before 1970 and a date near the end of
  // time_t.
  if (current < 0 && when > std::numeric_limits<std::int64_t>::max() + current)
    return std::chrono::seconds::max();
  return std::chrono::seconds(when - current);
}

}  // namespace qv::providers
