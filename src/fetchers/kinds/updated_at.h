#pragma once

#include <chrono>
#include <string>

namespace qv::fetchers {

// The "updated_at" text every list row carries: the local wall-clock time as
// "YYYY-MM-DD HH:MM:SS[.fraction]+HH:MM", the fraction up to nine digits without trailing zeros
// (left out with its point when zero), then the zone's offset from UTC.
std::string UpdatedAtText(std::chrono::system_clock::time_point when);
// UpdatedAtText of the current instant.
std::string UpdatedAtNow();

}  // namespace qv::fetchers
