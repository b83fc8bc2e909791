/*
 * Drops a removed fetcher's stored data now or after its running job ends: RequestDeferredPurge
 * cancels the job and records source ID and table in the locked map, OnJobComplete takes that
 * entry out and passes it to PurgeNow, which asks storage for the removal and logs the outcome.
 */
#include "controller/fetcher_reaper.h"

#include <optional>

#include "log/logger.h"

namespace qv::controller {

void FetcherReaper::RequestDeferredPurge(const std::string& source_id, const std::string& table,
                                         const std::function<void()>& cancel) {
  if (cancel) cancel();
  {
    base::MutexLock lock(mu_);
    pending_.insert_or_assign(source_id, table);
  }
  log::Warnf("[CFG] scheduled purge for {} (will run after UpdateComplete)", source_id);
}

void FetcherReaper::PurgeNow(const base::Context& ctx, const std::string& source_id,
                             const std::string& table) {
  if (base::Result<void> purged = storage_.PurgeFetcherArtifacts(ctx, table, source_id);
      !purged.ok()) {
    log::Errf("purge {}: {}", source_id, purged.error());
    return;
  }
  log::Okf("[CFG] purged stored data for {}", source_id);
}

void FetcherReaper::OnJobComplete(const base::Context& ctx, const std::string& source_id) {
  std::optional<std::string> table;
  {
    base::MutexLock lock(mu_);
    if (auto entry = pending_.find(source_id); entry != pending_.end()) {
      // The entry is moved out and erased under the lock, so a repeated completion for the same ID
      // purges nothing, and the slow purge then runs without holding the lock.
      table = std::move(entry->second);
      pending_.erase(entry);
    }
  }
  if (!table) {
    log::Warnf("UpdateComplete for {} but no purge pending", source_id);
    return;
  }
  PurgeNow(ctx, source_id, *table);
}

}  // namespace qv::controller
