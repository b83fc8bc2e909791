#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace qv::storage {

class Storage;

// The table "_provider_quota" counts the requests sent with one provider key on one UTC day, so
// that a daily request quota holds across restarts. A key appears only as a digest. The table is
// created by the first write.
inline constexpr const char* kProviderQuotaTable = "_provider_quota";

// One provider key on one UTC day: the row it is counted in.
struct QuotaDay {
  std::string provider;  // the provider ID, "alphavantage"
  std::string key_hash;  // a digest of the API key, never the key itself
  std::string utc_day;   // "YYYY-MM-DD"
};

// What is recorded for a QuotaDay.
struct QuotaUsage {
  std::int64_t requests = 0;
  bool used_up = false;  // the provider said that the day's quota is used up
};

// Counts one request of `day` unless the count has reached `limit` or the day is marked used up:
// true when counted. One statement decides and counts, so callers on other threads or in other
// processes never count past the limit together. `limit` below 1 counts nothing.
base::Result<bool> TakeQuotaRequest(const base::Context& ctx, Storage& storage, const QuotaDay& day,
                                    std::int64_t limit);

// Marks `day` used up, whatever its count.
base::Result<void> MarkQuotaUsedUp(const base::Context& ctx, Storage& storage, const QuotaDay& day);

// The count and mark of `day`; zero and unmarked when nothing is recorded for it.
base::Result<QuotaUsage> ReadQuotaUsage(const base::Context& ctx, Storage& storage,
                                        const QuotaDay& day);

}  // namespace qv::storage
