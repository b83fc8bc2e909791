/*
 * Answers the two lookups of Request: a header search that returns the first name matching without
 * regard to case, and a query parser that splits raw_query on "&", then on the first "=", and
 * form-decodes each side.
 */
#include "server/http/request.h"

#include "server/http/url.h"

namespace qv::http {

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::string> Request::QueryValue(std::string_view key) const {
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::optional<std::string> name = QueryUnescape(pair.substr(0, eq));
    if (!name || *name != key) continue;
    std::optional<std::string> value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A value that fails to decode skips only this pair, so a later pair of the same name may
    // still answer.
    if (value) return value;
  }
  return std::nullopt;
}

}  // namespace qv::http
