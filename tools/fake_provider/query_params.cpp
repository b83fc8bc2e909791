/*
 * Converts between raw query strings and ordered key-value pairs, and supplies the percent,
 * base64url and integer helpers that request handlers apply to them. Parse splits before it
 * decodes, so an encoded separator inside a value survives. Encode sorts and re-encodes, so the
 * same set of pairs always comes out with the same spelling. The base64 routines share one
 * alphabet table and move bits through a 32-bit buffer.
 */
#include "fake_provider/query_params.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

namespace qv::fake {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  // A '%' that is not followed by two hex digits, such as "%4g" or a trailing "%4", is copied as
  // it stands rather than rejected.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string PercentEncode(std::string_view text, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // The unsigned loop variable keeps bytes above 0x7F valid input for std::isalnum. With
    // space_as_plus, "a/b c" becomes "a%2Fb+c".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

QueryParams QueryParams::Parse(std::string_view query) {
  QueryParams params;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty segments from "&&" or a trailing '&' are skipped. A segment with no '=' keeps its key
    // with an empty value.
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    // Decoding happens after splitting, so "%26" in a value yields a literal '&' rather than
    // starting a new pair.
    std::string key = PercentDecode(pair.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
    params.pairs_.emplace_back(std::move(key), std::move(value));
  }
  return params;
}

std::optional<std::string> QueryParams::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string QueryParams::GetOr(std::string_view key, std::string fallback) const {
  auto value = Get(key);
  return value ? *value : std::move(fallback);
}

void QueryParams::Set(std::string key, std::string value) {
  // Because the old values are removed first, the key moves to the end of the list with only this
  // one value.
  Remove(key);
  pairs_.emplace_back(std::move(key), std::move(value));
}

void QueryParams::Remove(std::string_view key) {
  std::erase_if(pairs_, [&](const auto& pair) { return pair.first == key; });
}

std::string QueryParams::Encode() const {
  auto sorted = pairs_;
  // stable_sort keeps repeated keys in the order they arrived, and every pair gets '=' even when
  // its value is empty: "b=2&a=" encodes as "a=&b=2".
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out.push_back('&');
    out += PercentEncode(k, true);
    out.push_back('=');
    out += PercentEncode(v, true);
  }
  return out;
}

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kBase64Url[(buffer >> bits) & 63]);
    }
  }
  // Leftover bits are padded with zeros on the right and no '=' is added. "M" (0x4D) gives "T"
  // from its top six bits, then "Q" from its last two bits shifted up.
  if (bits > 0) out.push_back(kBase64Url[(buffer << (6 - bits)) & 63]);
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    // Padding ends the input, so padded text is accepted. Any character outside the URL alphabet,
    // such as '+' or '/', fails the whole decode, and leftover bits under 8 are dropped.
    if (c == '=') break;
    std::size_t index = kBase64Url.find(c);
    if (index == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(index);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::optional<std::int64_t> ParseInt64(std::string_view text) {
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars rejects empty text, a leading '+' or blank, and values outside int64. The end check
  // also rejects trailing bytes, as in "12x".
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace qv::fake
