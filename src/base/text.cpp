#include "base/text.h"

#include <array>
#include <cstdint>
#include <tuple>
#include <utility>

namespace qv::base {
namespace {

// Writes the fraction digits of v / 10^prec into buf ending at w, leaving out trailing zeros, and
// returns the new start and the integer part.
std::pair<std::size_t, std::uint64_t> writeFraction(char* buf, std::size_t w, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

std::size_t writeInteger(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Decodes one UTF-8 sequence at text[i]; returns the code point and its length, or -1 and 1 for
// an invalid byte.
std::pair<std::int32_t, std::size_t> decodeRune(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  std::int32_t cp;
  std::int32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + len > text.size()) return {-1, 1};
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

// Printable in the sense of the usual quoting rules: letters, marks, numbers, punctuation,
// symbols and the ASCII space. Control and format characters, separators other than the space,
// surrogates and non-characters are not.
bool isPrintable(std::int32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp < 0xA0) return false;                       // C1 controls
  if (cp == 0xA0 || cp == 0xAD) return false;        // no-break space, soft hyphen
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F)) return false;  // spaces, zero-width marks
  if (cp >= 0x2028 && cp <= 0x202F) return false;    // line/paragraph separators, bidi controls
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;    // private use
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if ((cp & 0xFFFE) == 0xFFFE) return false;         // non-characters
  if (cp >= 0xF0000) return false;                   // supplementary private use
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

void appendHexEscape(std::string& out, char prefix, std::uint32_t value, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds duration) {
  std::array<char, 32> buf{};
  std::size_t w = buf.size();
  std::int64_t d = duration.count();
  bool negative = d < 0;
  std::uint64_t u = negative ? (~static_cast<std::uint64_t>(d) + 1) : static_cast<std::uint64_t>(d);
  char* b = buf.data();

  if (u < 1'000'000'000ULL) {
    int prec = 0;
    b[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1'000ULL) {
      b[--w] = 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      b[--w] = '\xB5';  // the micro sign U+00B5 in UTF-8: C2 B5
      b[--w] = '\xC2';
    } else {
      prec = 6;
      b[--w] = 'm';
    }
    std::tie(w, u) = writeFraction(b, w, u, prec);
    w = writeInteger(b, w, u);
  } else {
    b[--w] = 's';
    std::tie(w, u) = writeFraction(b, w, u, 9);
    w = writeInteger(b, w, u % 60);
    u /= 60;
    if (u > 0) {
      b[--w] = 'm';
      w = writeInteger(b, w, u % 60);
      u /= 60;
      if (u > 0) {
        b[--w] = 'h';
        w = writeInteger(b, w, u);
      }
    }
  }
  if (negative) b[--w] = '-';
  return std::string(b + w, buf.size() - w);
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = decodeRune(text, i);
    if (cp < 0) {
      appendHexEscape(out, 'x', static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (isPrintable(cp)) {
      out.append(text.substr(i, len));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            appendHexEscape(out, 'x', static_cast<std::uint32_t>(cp), 2);
          } else if (cp < 0x10000) {
            appendHexEscape(out, 'u', static_cast<std::uint32_t>(cp), 4);
          } else {
            appendHexEscape(out, 'U', static_cast<std::uint32_t>(cp), 8);
          }
      }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace qv::base
