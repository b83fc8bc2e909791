#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::http {

// Decodes %XX escapes (either letter case) in a path segment or path; "+" stays "+". Nullopt when
// a "%" is not followed by two hex digits.
std::optional<std::string> PathUnescape(std::string_view text);

// Decodes a query-string key or value: %XX escapes, and "+" as a blank. Nullopt on a malformed
// escape.
std::optional<std::string> QueryUnescape(std::string_view text);

// ASCII letter case is ignored (header names, host names).
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace qv::http
