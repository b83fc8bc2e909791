/*
 * Text helpers for request parameters: trimming ASCII and listed Unicode white space from both
 * ends, lowering case, and parsing signed decimal 64-bit integers with overflow refused.
 */
#include "server/endpoints/request_text.h"

#include <array>
#include <limits>

namespace qv::endpoints {
namespace {

// UTF-8 encodings of the non-ASCII white-space characters. Each starts with a lead byte, so a
// match at either end of a text is always a whole character.
constexpr std::array<std::string_view, 19> kUnicodeSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white-space character at the start of `text`, or 0.
size_t leadingSpace(std::string_view text) {
  if (text.empty()) return 0;
  if (isAsciiSpace(text.front())) return 1;
  for (std::string_view space : kUnicodeSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

// Only a single ASCII space byte or a whole listed sequence at the end counts as trailing space.
size_t trailingSpace(std::string_view text) {
  if (text.empty()) return 0;
  if (isAsciiSpace(text.back())) return 1;
  for (std::string_view space : kUnicodeSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (size_t n = trailingSpace(text)) text.remove_suffix(n);
  return text;
}

std::string toLower(std::string_view text) {
  // Besides ASCII A to Z, only these two characters are lowered, each to its ASCII letter; every
  // other byte, including other non-ASCII letters, is copied unchanged.
  static constexpr std::string_view kCapitalIWithDot = "\xC4\xB0";  // U+0130
  static constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";   // U+212A
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const char c = text.front();
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.starts_with(kCapitalIWithDot)) {
      out.push_back('i');
      // All but the last byte of the sequence are skipped here; the shared remove_prefix(1) below
      // drops the last one.
      text.remove_prefix(kCapitalIWithDot.size() - 1);
    } else if (text.starts_with(kKelvinSign)) {
      out.push_back('k');
      text.remove_prefix(kKelvinSign.size() - 1);
    } else {
      out.push_back(c);
    }
    text.remove_prefix(1);
  }
  return out;
}

std::optional<std::int64_t> parseDecimalInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // An empty text or a lone sign is refused; after one optional sign only digits are accepted
  // (leading zeros included, white space not).
  if (text.empty()) return std::nullopt;
  // Accumulate the magnitude as unsigned: INT64_MIN's magnitude is one above INT64_MAX.
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // A digit is refused when magnitude*10+digit would exceed 2^63, so "9223372036854775808"
    // reaches exactly 2^63 and is accepted here.
    if (magnitude > (kMaxMagnitude - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    return magnitude == kMaxMagnitude ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(magnitude);
  }
  // The magnitude 2^63 fits only as a negative value, so "+9223372036854775808" is refused while
  // "-9223372036854775808" gives INT64_MIN.
  if (magnitude == kMaxMagnitude) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace qv::endpoints
