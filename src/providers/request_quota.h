#pragma once

#include <chrono>
#include <optional>

#include "base/context.h"
#include "base/result.h"

namespace qv::providers {

// A provider key's allowance of requests per period (Alpha Vantage's requests per UTC day): the
// request layer takes one request from it before each send, and tells it when the provider itself
// answers that the allowance is used up.
//
// Thread safety: implementations may be called from any thread.
class RequestQuota {
 public:
  virtual ~RequestQuota() = default;

  // Takes one request before it is sent. Fails with base::ErrorCode::kQuotaExhausted when the
  // allowance is used up (nothing may be sent until it renews), or with another error when the
  // request could not be counted (nothing may be sent either).
  virtual base::Result<void> Take(const base::Context& ctx) = 0;
  // The provider answered that the allowance is used up: Take refuses until it renews.
  virtual void MarkUsedUp(const base::Context& ctx) = 0;
  // While the allowance is used up, how long until it renews; nothing otherwise.
  virtual std::optional<std::chrono::nanoseconds> RenewsIn() const = 0;
};

}  // namespace qv::providers
