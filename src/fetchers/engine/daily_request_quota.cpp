/*
 * Keeps one provider key's request quota per UTC day. Take first checks the used-up day held in
 * memory. With a limit it then counts the request in storage; without one it reads the stored
 * used-up mark once per day. MarkUsedUp records the day in memory before storage, and RenewsIn
 * measures from it. `mu_` is released around every storage call and taken again to record what the
 * call found.
 */
#include "fetchers/engine/daily_request_quota.h"

#include <fmt/format.h>

#include <utility>

#include "base/sha256.h"
#include "log/logger.h"

namespace qv::fetchers {
namespace {

// Calling an empty std::function throws std::bad_function_call, so an empty `now` is replaced by
// the system clock here.
DailyRequestQuota::NowFunction systemClockIfEmpty(DailyRequestQuota::NowFunction now) {
  if (now) return now;
  return [] { return DailyRequestQuota::Clock::now(); };
}

// Midnight UTC that starts the day; for example day 1 is 86400 seconds after the epoch.
std::chrono::system_clock::time_point dayStart(std::int64_t day) {
  return std::chrono::system_clock::time_point(std::chrono::days(day));
}

}  // namespace

// Counts whole days with floor; for example 1.5 days after the epoch gives day 1.
std::int64_t UtcDayNumber(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::days>(t).time_since_epoch().count();
}

// Day 0 gives "1970-01-01", because sys_days counts from that date.
std::string UtcDayText(std::int64_t day) {
  const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(day))};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

DailyRequestQuota::DailyRequestQuota(storage::Storage& storage, std::string provider_id,
                                     std::string label, std::string_view api_key,
                                     std::optional<std::int64_t> daily_limit, NowFunction now)
    : storage_(storage),
      provider_id_(std::move(provider_id)),
      label_(std::move(label)),
      key_hash_(base::Sha256Hex(api_key)),
      daily_limit_(daily_limit),
      now_(systemClockIfEmpty(std::move(now))) {}

storage::QuotaDay DailyRequestQuota::quotaDay(std::int64_t day) const {
  return {provider_id_, key_hash_, UtcDayText(day)};
}

base::Error DailyRequestQuota::usedUpError(std::int64_t day) const {
  const std::string limit =
      daily_limit_ ? fmt::format(" ({} requests per UTC day)", *daily_limit_) : std::string();
  // Names the next day's midnight; for example day 0 gives "before 1970-01-02T00:00:00Z".
  return base::Error(fmt::format("{} daily request quota of this key is used up{}: no request "
                                 "before {}T00:00:00Z",
                                 label_, limit, UtcDayText(day + 1)),
                     base::ErrorCode::kQuotaExhausted);
}

base::Result<void> DailyRequestQuota::Take(const base::Context& ctx) {
  const std::int64_t day = UtcDayNumber(now_());
  bool read_mark = false;
  {
    base::MutexLock lock(mu_);
    if (used_up_day_ == day) return usedUpError(day);
    // Decided under the lock, so that without a limit only a Take on a day not yet read goes to
    // the database.
    read_mark = !daily_limit_ && read_day_ != day;
  }
  if (daily_limit_) {
    base::Result<bool> counted =
        storage::TakeQuotaRequest(ctx, storage_, quotaDay(day), *daily_limit_);
    if (!counted.ok())
      return base::Errorf("{}: the request could not be counted: {}", label_, counted.error());
    // True means the request fit within the limit. False falls through and marks the day used up
    // in memory, so later Takes fail without a database call.
    if (*counted) return {};
  } else {
    // Nothing is counted: the database is read once a day for a mark an earlier run left.
    if (!read_mark) return {};
    base::Result<storage::QuotaUsage> usage = storage::ReadQuotaUsage(ctx, storage_, quotaDay(day));
    if (!usage.ok())
      return base::Errorf("{}: the daily request quota could not be read: {}", label_,
                          usage.error());
    base::MutexLock lock(mu_);
    // Set only after a successful read, so a failed read is tried again on the next Take.
    read_day_ = day;
    if (!usage->used_up) return {};
  }
  base::MutexLock lock(mu_);
  used_up_day_ = day;
  return usedUpError(day);
}

void DailyRequestQuota::MarkUsedUp(const base::Context& ctx) {
  const std::int64_t day = UtcDayNumber(now_());
  {
    base::MutexLock lock(mu_);
    // Recorded in memory before the database write, so this process stops sending even when that
    // write fails.
    used_up_day_ = day;
  }
  if (base::Result<void> marked = storage::MarkQuotaUsedUp(ctx, storage_, quotaDay(day));
      !marked.ok()) {
    log::Errf("{}: could not record that the daily request quota is used up: {}", label_,
              marked.error());
  }
}

std::optional<std::chrono::nanoseconds> DailyRequestQuota::RenewsIn() const {
  const Clock::time_point now = now_();
  const std::int64_t day = UtcDayNumber(now);
  base::MutexLock lock(mu_);
  if (used_up_day_ != day) return std::nullopt;
  // For example, at 23:00 UTC on a used-up day this returns one hour.
  return dayStart(day + 1) - now;
}

}  // namespace qv::fetchers
