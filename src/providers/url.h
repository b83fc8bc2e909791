#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::providers {

// An absolute http or https address that has been checked to parse. It keeps the text exactly as
// given, so that a provider's next-page address is requested unchanged.
class URL {
 public:
  // Fails with the parser's reason ("bad scheme", "no host part in the URL", ...).
  static base::Result<URL> Parse(std::string_view text);

  const std::string& String() const { return text_; }
  // The address with every API key in its query masked, for log lines and error texts.
  std::string Redacted() const;

 private:
  explicit URL(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Masks the value of every "apikey" query parameter (letter case ignored, so Polygon's "apiKey"
// is covered too) and leaves the rest of the address unchanged.
std::string RedactURL(std::string_view address);

inline constexpr std::string_view kRedactedValue = "REDACTED";

// The origin of an absolute http or https address, normalised for comparison: scheme and host in
// lower case, the port always explicit (the scheme's default when the address names none).
struct Origin {
  std::string scheme;
  std::string host;
  long port = 0;
  bool operator==(const Origin&) const = default;
};

// Nothing when `address` is not an absolute http or https address. User information in the
// authority ("user@host") never counts as the host.
std::optional<Origin> OriginOf(std::string_view address);

// Whether both are absolute http(s) addresses of one origin: "HTTPS://API.Example.com:443/x" and
// "https://api.example.com/y" are; addresses that differ in scheme, host or port are not.
bool SameOrigin(std::string_view a, std::string_view b);

}  // namespace qv::providers
