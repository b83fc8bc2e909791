#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace qv::providers {

// The wait that a Retry-After header value asks for, counted from `now`: delta-seconds ("120") or
// an HTTP-date ("Wed, 21 Oct 2026 07:28:00 GMT"; the obsolete RFC 850 and asctime forms too). A
// date that has passed asks for no wait. Nothing for an empty value or anything else (a negative
// or fractional number, text that is no date), so that a malformed header is ignored. A number too
// large to hold saturates; callers cap the wait anyway.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

}  // namespace qv::providers
