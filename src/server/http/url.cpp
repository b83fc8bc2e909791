/*
 * Decodes percent-escaped URL text and compares ASCII text without regard to case. Both unescape
 * entry points share one decoder that differs only in whether "+" becomes a blank, and each
 * returns nullopt instead of a partial result.
 */
#include "server/http/url.h"

namespace qv::http {
namespace {

// Gives the value of one hex digit of either case, or -1 for any other character, which the
// decoder rejects.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Two characters must follow the "%". For "a%2", i is 1 and i + 2 equals the size 3, so the
      // text is rejected.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string> PathUnescape(std::string_view text) {
  return unescape(text, false);
}

std::optional<std::string> QueryUnescape(std::string_view text) {
  return unescape(text, true);
}

}  // namespace qv::http
