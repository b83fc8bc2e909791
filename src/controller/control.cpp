// Pause/resume and reload of one fetcher, requested from HTTP threads, and the runtime status
// the GUI shows. Pause and reload are kept in the fetcher's "_fetcher_state" row so that they
// survive a restart.

#include <chrono>
#include <vector>

#include "base/text.h"
#include "controller/controller.h"
#include "controller/runtime_status.h"
#include "log/logger.h"
#include "providers/url.h"

namespace qv::controller {
namespace {

// Each row-count query of the status gets this long; the status is taken every two seconds.
constexpr std::chrono::milliseconds kRowCountLimit{500};

base::Error unknownFetcher(const std::string& source_id) {
  return base::Error("unknown fetcher " + base::Quote(source_id));
}

}  // namespace

// Returns the new state, true when the fetcher is now paused. mu_ is held for the whole toggle,
// including the state write.
base::Result<bool> Controller::TogglePauseFetcher(const std::string& source_id) {
  base::MutexLock lock(mu_);
  auto found = fetchers_.find(source_id);
  if (found == fetchers_.end()) return unknownFetcher(source_id);
  storage::FetcherState& state = found->second.State;

  // A failed write leaves the new flag in memory: the service behaves as asked until a restart.
  if (state.Paused != 0) {
    state.Paused = 0;
    if (base::Result<void> written = writeState(state); !written.ok())
      return base::Errorf("persist resume: {}", written.error());
    // On resume the phase entry is dropped, so the status shows no phase until one is recorded
    // again.
    runtime_phase_.erase(source_id);
  } else {
    state.Paused = 1;
    if (base::Result<void> written = writeState(state); !written.ok())
      return base::Errorf("persist paused: {}", written.error());
    runtime_phase_[source_id] = std::string(fetchers::kPhasePaused);
    if (auto running = running_.find(source_id); running != running_.end()) {
      log::Stepf("[PAUSE] cancel running {}", source_id);
      // A run in progress is cancelled so that the pause takes effect at once and does not wait
      // for the run to end.
      running->second.ctx->Cancel();
    }
  }
  requestRuntimeStatus();
  // This is called with mu_ still held, which requestRuntimeStatus needs for its flag.
  return state.Paused != 0;
}

base::Result<void> Controller::RequestReloadFetcher(const std::string& source_id) {
  base::MutexLock lock(mu_);
  auto found = fetchers_.find(source_id);
  if (found == fetchers_.end()) return unknownFetcher(source_id);
  storage::FetcherState& state = found->second.State;

  // A reload is a fresh start: earlier failures no longer hold the fetcher back.
  retries_.erase(source_id);
  // The flag is persisted, so a restart still does the full refresh.
  state.ForceFullRefresh = 1;
  if (base::Result<void> written = writeState(state); !written.ok())
    return base::Errorf("persist reload flag: {}", written.error());
  if (auto running = running_.find(source_id); running != running_.end()) {
    log::Stepf("[RELOAD] cancel {}", source_id);
    // The cancelled run answers an earlier request at most, never this one.
    running->second.full_refresh = false;
    running->second.ctx->Cancel();
  }
  return {};
}

// Both callers shown hold mu_, which publishRuntimeIfRequested also takes to read and clear the
// flag. Several requests made before the loop wakes are collapsed into one publish.
void Controller::requestRuntimeStatus() {
  runtime_requested_ = true;
  waker_.Notify();
}

// The snapshot is taken under mu_, but publishing runs its database queries after the lock is
// released, so pause and reload requests are not blocked by row counts.
void Controller::publishRuntimeIfRequested() {
  std::vector<FetcherSnapshot> snapshot;
  {
    base::MutexLock lock(mu_);
    if (!runtime_requested_) return;
    runtime_requested_ = false;
    snapshot = runtimeSnapshot();
  }
  publishRuntime(std::move(snapshot));
}

std::vector<FetcherSnapshot> Controller::runtimeSnapshot() const {
  // Back-off runs on the steady clock, and the wall clock is read once here so that retry times
  // can be shown as epoch milliseconds.
  const auto steady_now = RetryBackoff::Clock::now();
  const auto system_now = std::chrono::system_clock::now();
  std::vector<FetcherSnapshot> snapshot;
  snapshot.reserve(fetchers_.size());
  for (const auto& [source_id, fetcher] : fetchers_) {
    FetcherSnapshot& f = snapshot.emplace_back();
    f.source_id = source_id;
    f.paused = fetcher.State.Paused > 0;
    if (auto phase = runtime_phase_.find(source_id); phase != runtime_phase_.end())
      f.phase = phase->second;
    if (fetcher.State.LastUpdated > 0) f.last_success_ms = fetcher.State.LastUpdated;
    // If initFetcher fails, the table, columns, series flag and fresh-until time are left empty.
    if (base::Result<FetcherKind> kind = initFetcher(fetcher.Cfg); kind.ok()) {
      f.table = kind->Record->TableName();
      f.columns = kind->Record->ColumnNames();
      f.series = dynamic_cast<const storage::TimeBoundPersistable*>(kind->Record);
      if (f.last_success_ms && fetcher.Cfg.ShouldKeepUpdated) {
        // Only a kept-updated fetcher with a recorded success gets this. Example: a last success
        // of 1,000,000 ms and a 60 s invalidation give 1,060,000.
        f.fresh_until_ms =
            *f.last_success_ms + std::chrono::duration_cast<std::chrono::milliseconds>(
                                     kind->Fetcher->EstimatedInvalidationDuration(fetcher.Cfg))
                                     .count();
      }
    }
    // A back-off recorded for another configuration of the fetcher does not hold it back, and a
    // paused fetcher has no retry time.
    if (auto retry = retries_.find(source_id); !f.paused && retry != retries_.end() &&
                                               retry->second.cfg == fetcher.Cfg &&
                                               retry->second.backoff.Waiting(steady_now)) {
      // The remaining steady-clock wait is added to the wall-clock now. For example, a retry due
      // 30 s after steady_now is shown as the wall time now + 30 s.
      const auto at = system_now + (*retry->second.backoff.RetryAt() - steady_now);
      f.retry_at =
          std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    }
    if (auto error = last_errors_.find(source_id); error != last_errors_.end())
      f.last_error = error->second;
    if (auto running = running_.find(source_id); running != running_.end()) {
      f.running = true;
      const RunningJob& job = running->second;
      if (job.progress) {
        const std::int64_t total = job.progress->total.load();
        // A negative total means the size of the run is not yet known, so no progress is shown.
        if (total >= 0) f.progress = SeriesProgress{job.progress->done.load(), total};
      }
      // A run held back by retries says why, in place of an earlier run's failure.
      if (job.provider) {
        if (std::optional<std::string> retry = job.provider->PendingRetry())
          f.last_error = maskKeys(std::move(*retry));
      }
    }
  }
  return snapshot;
}

void Controller::publishRuntime(std::vector<FetcherSnapshot> snapshot) {
  // Both this fill and each table's row count are bounded by kRowCountLimit.
  newest_bars_.Fill(snapshot, storage_, kRowCountLimit);
  RuntimeStatus status = BuildRuntimeStatus(std::move(snapshot), [this](const std::string& table) {
    return CountRows(storage_, table, kRowCountLimit);
  });
  base::Result<std::int64_t> size = storage_.GetDatabaseSize();
  if (!size.ok()) log::Errf("Could not get total database size: {}", size.error());
  // A failed size query is logged and then reported as 0.
  status.TotalDatabaseSize = size.ok() ? *size : 0;
  status.WalFileSize = storage_.GetWalSize();
  status.DatabaseEngine =
      storage_.Engine() == storage::StorageEngine::kPostgres ? "postgresql" : "sqlite";
  status.DatabaseLocation = storage_.GetDatabasePath();
  {
    base::MutexLock lock(health_mu_);
    // health_mu_ is a separate lock from mu_, and readers get an immutable shared copy. The status
    // is copied here before it is moved into publish_status_.
    latest_status_ = std::make_shared<const RuntimeStatus>(status);
  }
  publish_status_(std::move(status));
}

std::shared_ptr<const RuntimeStatus> Controller::LatestRuntimeStatus() const {
  base::MutexLock lock(health_mu_);
  return latest_status_;
}

// The checks run in order: a configuration stall, loop silence over kLoopStallLimit, a stopped
// writer, then a failing writer. The first one that applies gives the reason; otherwise a default
// ServiceHealth is returned.
ServiceHealth Controller::Health() const {
  {
    base::MutexLock lock(health_mu_);
    if (config_stall_)
      return {false, fmt::format("stalled on configuration errors: {}", *config_stall_)};
  }
  if (const std::chrono::nanoseconds silence = heartbeat_.Silence(); silence > kLoopStallLimit) {
    return {false, fmt::format("the controller loop has not turned for {} s",
                               std::chrono::duration_cast<std::chrono::seconds>(silence).count())};
  }
  const storage::StorageManager::Health writer = storage_manager_->WriterHealth();
  if (!writer.running) return {false, "the database writer is not running"};
  if (writer.failing)
    return {false, fmt::format("the database writer failed: {}", *writer.failing)};
  return {};
}

std::string Controller::maskKeys(std::string text) const {
  for (const config::JSONProvider& provider : config_.Providers) {
    // An empty key is skipped because find("") matches at every position and the loop would never
    // end.
    if (provider.APIKey.empty()) continue;
    for (std::size_t at = text.find(provider.APIKey); at != std::string::npos;
         at = text.find(provider.APIKey, at + providers::kRedactedValue.size()))
      text.replace(at, provider.APIKey.size(), providers::kRedactedValue);
  }
  return text;
}

}  // namespace qv::controller
