// The Retry-After header parser over any header value: never a negative wait, and the same answer
// for the same value and moment.
#include <chrono>

#include "fuzz/fuzz_target.h"
#include "providers/retry_after.h"

QV_FUZZ_TARGET(retry_after) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const std::string_view value = qv::fuzz::AsText(input);
  const auto wait = qv::providers::ParseRetryAfter(value, now);
  QV_FUZZ_CHECK(!wait || wait->count() >= 0);
  QV_FUZZ_CHECK(wait == qv::providers::ParseRetryAfter(value, now));
}
