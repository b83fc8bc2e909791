#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace qv::base {

// A duration as log lines print it: "0s", "850ns", "1.5µs", "12.25ms", "45.5s", "2m30s", "1h0m0s";
// a negative duration has a leading "-". Fractions carry up to nine digits without trailing zeros.
std::string FormatDuration(std::chrono::nanoseconds duration);

// The text in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v, other control
// characters and bytes that are not valid UTF-8 as \xNN, unprintable characters as \uNNNN or
// \UNNNNNNNN; printable characters, multi-byte ones included, stay as they are.
std::string Quote(std::string_view text);

}  // namespace qv::base
