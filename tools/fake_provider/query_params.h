#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::fake {

// Decoded query values in the order received; a key may repeat.
class QueryParams {
 public:
  QueryParams() = default;
  // Parses "a=1&b=x+y"; "+" and %XX are decoded in keys and values.
  static QueryParams Parse(std::string_view query);

  // The first value of `key`, if present.
  std::optional<std::string> Get(std::string_view key) const;
  std::string GetOr(std::string_view key, std::string fallback) const;
  bool Has(std::string_view key) const { return Get(key).has_value(); }
  void Set(std::string key, std::string value);  // replaces every value of key
  void Remove(std::string_view key);

  // Form encoding with keys in ascending byte order, each key and value percent-encoded.
  std::string Encode() const;
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Percent-decoding; "+" becomes a blank only when plus_is_space.
std::string PercentDecode(std::string_view text, bool plus_is_space);
// Escapes every byte but letters, digits and "-_.~" (a blank becomes "+" when space_as_plus).
std::string PercentEncode(std::string_view text, bool space_as_plus);

// The whole text as a decimal integer (an optional leading "-"), or nothing.
std::optional<std::int64_t> ParseInt64(std::string_view text);

// Unpadded base64url, as the provider's page cursors use.
std::string Base64UrlEncode(std::string_view bytes);
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace qv::fake
