#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "providers/request_quota.h"
#include "storage/provider_quota.h"

namespace qv::storage {
class Storage;
}

namespace qv::fetchers {

// A provider key's requests per UTC day, kept in the database ("_provider_quota") so that a
// restart remembers them; the key is stored as its SHA-256 digest. With a daily limit every
// request is counted before it is sent, and none is sent once the day's count has reached the
// limit. Without one nothing is counted: only the provider's own answer that the day is used up
// stops the requests. Either way a day that is used up stays so until the next midnight UTC.
//
// Thread safety: every operation may be called from any thread. `mu_` guards what is known of the
// current day and is never held while the database is used; the count itself is decided by one
// statement in the database, so concurrent requests never pass the limit together.
class DailyRequestQuota final : public providers::RequestQuota {
 public:
  using Clock = std::chrono::system_clock;
  using NowFunction = std::function<Clock::time_point()>;

  // `storage` must outlive the quota. `label` names the provider in error texts. `now` is the
  // clock the UTC days are read from; empty for the system clock.
  DailyRequestQuota(storage::Storage& storage, std::string provider_id, std::string label,
                    std::string_view api_key, std::optional<std::int64_t> daily_limit,
                    NowFunction now = {});

  // Fails with kQuotaExhausted: "<label> daily request quota of this key is used up (<n> requests
  // per UTC day): no request before <YYYY-MM-DD>T00:00:00Z" (without the parenthesis when there is
  // no limit); or with the database's error, wrapped, when the request could not be counted.
  base::Result<void> Take(const base::Context& ctx) override EXCLUDES(mu_);
  // Marks the current day used up in memory at once, and in the database (a failure there is
  // logged: this process still remembers it).
  void MarkUsedUp(const base::Context& ctx) override EXCLUDES(mu_);
  // The time to the next midnight UTC while the current day is known to be used up.
  std::optional<std::chrono::nanoseconds> RenewsIn() const override EXCLUDES(mu_);

  std::optional<std::int64_t> DailyLimit() const { return daily_limit_; }

 private:
  storage::QuotaDay quotaDay(std::int64_t day) const;
  base::Error usedUpError(std::int64_t day) const;

  // Constant after construction.
  storage::Storage& storage_;
  const std::string provider_id_;
  const std::string label_;
  const std::string key_hash_;
  const std::optional<std::int64_t> daily_limit_;
  const NowFunction now_;

  mutable base::Mutex mu_;
  // The day (days since the Unix epoch) known to be used up, if any.
  std::optional<std::int64_t> used_up_day_ GUARDED_BY(mu_);
  // Without a limit: the day whose mark in the database has been read.
  std::optional<std::int64_t> read_day_ GUARDED_BY(mu_);
};

// Whole UTC days since the Unix epoch, for a time at or after it.
std::int64_t UtcDayNumber(std::chrono::system_clock::time_point t);
// The day as "YYYY-MM-DD".
std::string UtcDayText(std::int64_t day);

}  // namespace qv::fetchers
