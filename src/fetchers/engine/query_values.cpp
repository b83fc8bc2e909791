/*
 * Encodes query values as form data: each name and value escaped and joined as name=value, with
 * pairs separated by '&', in the map's iteration order.
 */
#include "fetchers/engine/query_values.h"

#include <string_view>

namespace qv::fetchers {
namespace {

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Letters, digits and "-_.~" are the URI unreserved characters and are copied as they are.
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Any other byte becomes '%' and two uppercase hex digits; for example '&' (0x26) becomes
      // "%26".
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
}

}  // namespace

std::string EncodeForm(const QueryValues& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    for (const std::string& value : list) {
      // A name whose value list is empty adds no pair at all.
      if (!out.empty()) out.push_back('&');
      appendEscaped(out, name);
      out.push_back('=');
      appendEscaped(out, value);
    }
  }
  return out;
}

}  // namespace qv::fetchers
