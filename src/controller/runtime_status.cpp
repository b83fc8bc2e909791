/*
 * Turns snapshots of the configured fetchers into the runtime status the GUI shows, and fills in
 * the figures that have to be read from storage. BuildRuntimeStatus sorts the snapshots and emits
 * one StatusInfo and one RowInfo per fetcher. It asks a RowCounter for each row count unless some
 * table is being emptied or swapped. NewestBarCache::Fill sets the newest-bar times on the
 * snapshots and reuses earlier reads per table. IsBusy gates both the row counts and the
 * newest-bar reads.
 */
#include "controller/runtime_status.h"

#include <algorithm>

#include "base/context.h"
#include "fetchers/engine/fetch_job.h"
#include "log/logger.h"

namespace qv::controller {

// A state counts as at work by exclusion, so any phase string other than these four reads as at
// work.
bool IsAtWork(std::string_view state) {
  return state != kStateIdle && state != fetchers::kPhasePaused &&
         state != fetchers::kPhaseFailed && state != fetchers::kPhaseCanceled;
}

bool IsBusy(const std::vector<FetcherSnapshot>& fetchers) {
  return std::any_of(fetchers.begin(), fetchers.end(), [](const FetcherSnapshot& f) {
    return f.phase == fetchers::kPhaseDeleting || f.phase == fetchers::kPhaseSwapping;
  });
}

RuntimeStatus BuildRuntimeStatus(std::vector<FetcherSnapshot> fetchers,
                                 const RowCounter& count_rows) {
  // std::string compares as unsigned bytes, which is the order the GUI expects.
  std::sort(
      fetchers.begin(), fetchers.end(),
      [](const FetcherSnapshot& a, const FetcherSnapshot& b) { return a.source_id < b.source_id; });
  // Busy is decided once over all fetchers, so a single fetcher that is deleting or swapping turns
  // every row into "busy", not just its own.
  const bool busy = IsBusy(fetchers);
  RuntimeStatus status;
  for (FetcherSnapshot& f : fetchers) {
    StatusInfo& info = status.Statuses.emplace_back();
    info.FetcherSourceID = f.source_id;
    // Paused overrides whatever phase is set, and an empty phase shows as kStateIdle.
    info.State = f.paused ? std::string(fetchers::kPhasePaused)
                          : (f.phase.empty() ? std::string(kStateIdle) : f.phase);
    info.RetryAt = f.retry_at;
    info.LastError = std::move(f.last_error);
    info.Progress = f.progress;
    info.LastSuccessAt = f.last_success_ms;
    info.FreshUntil = f.fresh_until_ms;
    info.NewestBarAt = f.newest_bar_ms;

    RowInfo& row = status.Rows.emplace_back();
    // The ID was copied into `info` above and is only moved here; swapping the two would leave the
    // StatusInfo with an empty ID.
    row.FetcherSourceID = std::move(f.source_id);
    if (busy) {
      row.Source = "busy";
      continue;
    }
    row.Columns = std::move(f.columns);
    // A fetcher whose table is not known keeps the default estimate, so `count_rows` is never
    // asked about an empty name.
    storage::RowCountEstimate count;
    if (!f.table.empty()) count = count_rows(f.table);
    row.ApproxRows = count.count;
    row.Source = std::move(count.source);
  }
  return status;
}

storage::RowCountEstimate CountRows(storage::Storage& storage, const std::string& table,
                                    std::chrono::nanoseconds limit) {
  // Each query gets its own timeout context, so `limit` bounds each query separately, not the
  // whole call.
  base::ContextPtr exists_ctx = base::Context::WithTimeout(base::Context::Background(), limit);
  base::Result<bool> exists = storage.TableExists(*exists_ctx, table);
  if (!exists.ok()) {
    log::Warnf("rows: exists({}) err: {}", table, exists.error());
    return {};
  }
  // A table that does not exist yet returns the default estimate without running the count query.
  if (!*exists) return {};
  base::ContextPtr count_ctx = base::Context::WithTimeout(base::Context::Background(), limit);
  return storage.ApproximateRowCountStateless(*count_ctx, table);
}

void NewestBarCache::Fill(std::vector<FetcherSnapshot>& fetchers, storage::Storage& storage,
                          std::chrono::nanoseconds limit) {
  // An emptied or swapped table is read after the change, not during it.
  if (IsBusy(fetchers)) return;
  // While busy, Fill returns above, so every snapshot keeps the `newest_bar_ms` it came with.
  for (FetcherSnapshot& f : fetchers) {
    if (f.series == nullptr) continue;
    const std::string table = f.series->TableName();
    // `now` is taken before the read, so `read_at` records when the read started.
    const Clock::time_point now = Clock::now();
    {
      // The lock covers only the lookup and is released before the database read. Two threads may
      // read the same table at once; the later write to `entries_` wins.
      base::MutexLock lock(mu_);
      if (auto known = entries_.find(table); known != entries_.end()) {
        const Entry& entry = known->second;
        // For example, with refresh_while_running_ at 10s and an unchanged last success, a running
        // fetcher read 4s ago reuses the cached value. One read 12s ago is read again. A fetcher
        // that is not running reuses the cached value until its last success changes.
        const bool unchanged = entry.last_success_ms == f.last_success_ms &&
                               (!f.running || now - entry.read_at < refresh_while_running_);
        if (unchanged) {
          f.newest_bar_ms = entry.newest;
          continue;
        }
      }
    }
    base::ContextPtr ctx = base::Context::WithTimeout(base::Context::Background(), limit);
    base::Result<std::optional<std::int64_t>> newest = storage.NewestStoredTime(*ctx, *f.series);
    // A failed read leaves the cache untouched, so the next Fill tries again.
    if (!newest.ok()) {
      log::Warnf("rows: newest bar of {}: {}", table, newest.error());
      continue;
    }
    f.newest_bar_ms = *newest;
    base::MutexLock lock(mu_);
    // An empty result, meaning no stored bar, is cached like any other value.
    entries_[table] = Entry{f.last_success_ms, now, *newest};
  }
}

}  // namespace qv::controller
