#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/context.h"
#include "base/mutex.h"
#include "storage/storage.h"

namespace qv::controller {

// Removes the data of fetchers that left the configuration: at once for an idle fetcher, or,
// for one whose job was still running, once that job has sent its end message, so that no write
// of the cancelled job lands in a table after it was dropped.
//
// Thread safety: every operation may be called from any thread; `pending` is guarded by `mu_`.
// The purges themselves run on the caller's thread (the controller's loop).
class FetcherReaper {
 public:
  explicit FetcherReaper(storage::Storage& storage) : storage_(storage) {}

  // Cancels the running job through `cancel` (if given) and records that `table` of
  // `source_id` is to be purged when the job ends. A later request for the same source ID
  // replaces the earlier one.
  void RequestDeferredPurge(const std::string& source_id, const std::string& table,
                            const std::function<void()>& cancel) EXCLUDES(mu_);

  // Drops the fetcher's live, staging and old tables and its state row, and logs the outcome.
  void PurgeNow(const base::Context& ctx, const std::string& source_id, const std::string& table);

  // The job of `source_id` has ended: runs its pending purge, if there is one.
  void OnJobComplete(const base::Context& ctx, const std::string& source_id) EXCLUDES(mu_);

 private:
  storage::Storage& storage_;
  base::Mutex mu_;
  std::map<std::string, std::string> pending_ GUARDED_BY(mu_);  // source ID → live table
};

}  // namespace qv::controller
