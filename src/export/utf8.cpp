#include "export/utf8.h"

#include <cstdint>
#include <cstring>

namespace qv::exporter::detail {
namespace {

// Length of the well-formed sequence at the start of [p, end), or 0 when it is ill-formed; in
// that case `*subpart` receives the length of the maximal prefix that could still have begun a
// well-formed sequence (at least 1), which is the span one U+FFFD replaces.
size_t sequenceLength(const unsigned char* p, const unsigned char* end, size_t* subpart) {
  const unsigned char lead = p[0];
  size_t need;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    *subpart = 1;
    return 0;
  }
  size_t i = 1;
  for (; i <= need; ++i) {
    if (p + i >= end) break;
    const unsigned char c = p[i];
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (c < min || c > max) break;
  }
  if (i == need + 1) return i;
  *subpart = i;
  return 0;
}

bool isAsciiWord(const unsigned char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080ULL) == 0;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    if (end - p >= 8 && isAsciiWord(p)) {
      p += 8;
      continue;
    }
    size_t subpart = 0;
    const size_t length = sequenceLength(p, end, &subpart);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

std::string RepairUtf8(std::string_view text) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  if (IsValidUtf8(text)) return std::string(text);
  std::string repaired;
  repaired.reserve(text.size() + 8);
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* p = begin;
  const auto* end = begin + text.size();
  while (p < end) {
    size_t subpart = 0;
    const size_t length = sequenceLength(p, end, &subpart);
    if (length == 0) {
      repaired.append(kReplacement, 3);
      p += subpart;
    } else {
      repaired.append(reinterpret_cast<const char*>(p), length);
      p += length;
    }
  }
  return repaired;
}

}  // namespace qv::exporter::detail
