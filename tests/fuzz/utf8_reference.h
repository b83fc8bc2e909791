#pragma once

// UTF-8 decoding written out from the table of well-formed byte sequences in the Unicode
// standard (Table 3-7), for fuzz targets to check the service's own decoders and repairs against.

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::fuzz {

// Byte ranges that may follow a lead byte at the second position of a well-formed sequence; the
// later positions always take 80..BF. {0, 0} for a byte that never leads one.
struct Utf8Lead {
  std::size_t length = 0;
  unsigned char second_min = 0;
  unsigned char second_max = 0;
};

inline Utf8Lead Utf8LeadOf(unsigned char lead) {
  if (lead <= 0x7F) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {};
}

// How many bytes at the start of `text` could still begin a well-formed sequence (0 for empty
// text); equal to the sequence's length when one is there whole.
inline std::size_t Utf8PrefixLength(std::string_view text) {
  if (text.empty()) return 0;
  const Utf8Lead lead = Utf8LeadOf(static_cast<unsigned char>(text[0]));
  if (lead.length == 0) return 0;
  std::size_t n = 1;
  for (; n < lead.length && n < text.size(); ++n) {
    const auto byte = static_cast<unsigned char>(text[n]);
    const unsigned char min = n == 1 ? lead.second_min : 0x80;
    const unsigned char max = n == 1 ? lead.second_max : 0xBF;
    if (byte < min || byte > max) break;
  }
  return n;
}

// Length of the well-formed sequence at the start of `text`, or 0 when there is none.
inline std::size_t Utf8SequenceAt(std::string_view text) {
  if (text.empty()) return 0;
  const std::size_t prefix = Utf8PrefixLength(text);
  return prefix == Utf8LeadOf(static_cast<unsigned char>(text[0])).length ? prefix : 0;
}

inline bool IsWellFormedUtf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = Utf8SequenceAt(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// `text` with one U+FFFD for every byte that is not part of a well-formed sequence.
inline std::string ReplaceEachBadByte(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t n = Utf8SequenceAt(text);
    if (n == 0) {
      out += kReplacementUtf8;
      text.remove_prefix(1);
    } else {
      out += text.substr(0, n);
      text.remove_prefix(n);
    }
  }
  return out;
}

// `text` with one U+FFFD for every maximal subpart of an ill-formed sequence: the longest prefix
// that could have begun a well-formed sequence, or else a single byte.
inline std::string ReplaceEachBadSubpart(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t n = Utf8SequenceAt(text);
    if (n == 0) {
      out += kReplacementUtf8;
      const std::size_t prefix = Utf8PrefixLength(text);
      text.remove_prefix(prefix == 0 ? 1 : prefix);
    } else {
      out += text.substr(0, n);
      text.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace qv::fuzz
