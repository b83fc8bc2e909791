// The controller's jobs: the scan that starts them, their end messages, and the fetcher-state
// writes around them.

#include <chrono>
#include <span>
#include <utility>

#include "base/text.h"
#include "controller/controller.h"
#include "controller/job_runner.h"
#include "log/logger.h"
#include "metrics/counters.h"

namespace qv::controller {
namespace {

std::int64_t unixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A run that failed on its provider's used-up request quota waits until the quota renews rather
// than retrying in vain; nothing when the failure is another.
std::optional<std::chrono::nanoseconds> quotaHold(const errors::CustomError& err,
                                                  const providers::APIProvider* provider) {
  if (!err.Err || !err.Err->Is(base::ErrorCode::kQuotaExhausted)) return std::nullopt;
  if (provider == nullptr || provider->Quota() == nullptr) return std::nullopt;
  return provider->Quota()->RenewsIn();
}

}  // namespace

void Controller::scan() {
  if (!validation_errors_.empty()) {
    if (!waiting_for_config_fix_) printValidationErrors(validation_errors_);
    waiting_for_config_fix_ = true;
    base::MutexLock lock(health_mu_);
    config_stall_ = firstValidationError(validation_errors_);
    return;
  }
  if (waiting_for_config_fix_) {
    base::MutexLock lock(health_mu_);
    config_stall_.reset();
  }
  waiting_for_config_fix_ = false;
  const auto now = RetryBackoff::Clock::now();
  const std::int64_t now_millis =
      unixMillis(std::chrono::system_clock::now()) +
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.staleness_clock_ahead).count();
  for (auto& [source_id, fetcher] : fetchers_) {
    if (running_.contains(source_id)) continue;
    base::Result<FetcherKind> kind = initFetcher(fetcher.Cfg);
    if (!kind.ok()) continue;  // refused when the configuration was taken in
    if (!areDependenciesReady(*kind->Record, fetchers_, deps_)) continue;
    if (waitingAfterFailure(source_id, fetcher, now)) continue;
    const std::string dependency_hash = calculateDependencyHash(fetcher, fetchers_, deps_);
    const fetchers::UpdateReason reason =
        needsUpdate(*kind->Fetcher, fetcher, dependency_hash, now_millis);
    if (reason == fetchers::UpdateReason::NoUpdateNeeded) continue;
    auto provider = providers_.find(fetcher.Cfg.ProviderID);
    if (provider == providers_.end()) {
      // The request layer cannot run without a provider object; say so once per configuration.
      if (reported_without_provider_.insert(source_id).second) {
        log::Errf("Fetcher {} is skipped: its provider_id '{}' has no entry in \"providers\"",
                  source_id, fetcher.Cfg.ProviderID);
      }
      continue;
    }
    startJob(source_id, fetcher, *kind, reason, dependency_hash, provider->second);
  }
}

// A failure holds the fetcher back only for the configuration that failed.
bool Controller::waitingAfterFailure(const std::string& source_id, const RuntimeFetcher& fetcher,
                                     RetryBackoff::Clock::time_point now) {
  auto retry = retries_.find(source_id);
  if (retry == retries_.end()) return false;
  if (!(retry->second.cfg == fetcher.Cfg)) {
    retries_.erase(retry);
    return false;
  }
  return retry->second.backoff.Waiting(now);
}

void Controller::recordFailure(const std::string& source_id, const RuntimeFetcher& fetcher,
                               std::string error, std::optional<std::chrono::nanoseconds> hold) {
  last_errors_[source_id] = maskKeys(std::move(error));
  auto retry = retries_.find(source_id);
  if (retry == retries_.end() || !(retry->second.cfg == fetcher.Cfg)) {
    retry = retries_
                .insert_or_assign(
                    source_id, FetcherRetry{RetryBackoff(options_.retry_base, options_.retry_max),
                                            fetcher.Cfg})
                .first;
  }
  const auto now = RetryBackoff::Clock::now();
  const auto wait = hold ? retry->second.backoff.Hold(now, *hold) : retry->second.backoff.Fail(now);
  log::Warnf("[JOB] {} waits {} before its next run", source_id, base::FormatDuration(wait));
}

void Controller::startJob(const std::string& source_id, RuntimeFetcher& fetcher,
                          const FetcherKind& kind, fetchers::UpdateReason reason,
                          const std::string& dependency_hash,
                          std::shared_ptr<providers::APIProvider> provider) {
  log::Stepf("[JOB] start, sourceID={} update reason={}", source_id, reason);
  metrics::Fetcher(source_id).jobs_started.fetch_add(1, std::memory_order_relaxed);
  base::ContextPtr job_ctx = base::Context::WithCancel(main_ctx_);
  // A reload request stays recorded until a run answering it succeeds, so a failed full refresh
  // is retried as one.
  auto progress = std::make_shared<fetchers::JobProgress>();
  auto failed_write = std::make_shared<storage::WriteFailure>();
  const RunningJob& running = running_[source_id] = RunningJob{job_ctx,
                                                               fetcher.State.ForceFullRefresh > 0,
                                                               failed_write,
                                                               progress,
                                                               StateHash(fetcher.Cfg),
                                                               dependency_hash,
                                                               provider};

  // A run that keeps the table's rows owns it from the start. One that empties the table first
  // leaves the stored state as it is until its reset has committed (handleTableReady): cut short
  // before that, the table still holds the old rows, and the next run must rebuild rather than
  // continue on top of them.
  if (!RunEmptiesTable(kind, reason)) {
    if (base::Result<void> written = recordTableReady(fetcher.State, running, false);
        !written.ok()) {
      log::Errf("Could not write running state hash for {}: {}", source_id, written.error());
      job_ctx->Cancel();
      running_.erase(source_id);
      recordFailure(source_id, fetcher,
                    fmt::format("Could not write running state hash: {}", written.error()));
      return;
    }
  }

  fetchers::FetchJobData job;
  job.Ctx = std::move(job_ctx);
  job.FetcherCfg = fetcher.Cfg;
  job.Provider = std::move(provider);
  job.UpdateReason = reason;
  job.Storage = &storage_;
  job.StorageManager = storage_manager_.get();
  job.FailedWrite = std::move(failed_write);
  job.StartTime = std::chrono::system_clock::now();
  job.UpdateChan = &FetchUpdateChan;
  job.Progress = std::move(progress);
  job.HoldBeforeReset = options_.hold_before_reset;
  // Compared with the last success (and the run that did not finish), so that a run cut short
  // repeats what it may not have done; doing it again changes nothing.
  job.InputsChanged = fetcher.State.DependencyHash != dependency_hash;
  const HistoryChange history =
      HistoryChangeSince(fetcher.Cfg, {fetcher.State.StateString, fetcher.State.RunningStateHash});
  job.HistoryGrew = history.grew;
  job.HistoryShrank = history.shrank;

  jobs_alive_.fetch_add(1);
  job_threads_[source_id] =
      std::jthread([this, job = std::move(job), type = kind.Fetcher]() mutable {
        RunJob(job, *type);
        job = {};  // the job's context and provider go before the thread counts itself out
        jobs_alive_.fetch_sub(1);
        waker_.Notify();
      });
}

void Controller::handleFinished(const fetchers::FetchUpdate& update) {
  drainStorageErrors();
  const std::string& source_id = update.FetcherSourceID;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now() - update.StartTime);
  std::optional<RunningJob> job;
  if (auto running = running_.find(source_id); running != running_.end()) {
    running->second.ctx->Cancel();  // releases the job's context
    job = std::move(running->second);
    running_.erase(running);
  }

  auto found = fetchers_.find(source_id);
  if (found == fetchers_.end()) {
    // The fetcher left the configuration while its job ran: its data goes now.
    metrics::Fetcher(source_id).jobs_cancelled.fetch_add(1, std::memory_order_relaxed);
    runtime_phase_.erase(source_id);
    reaper_.OnJobComplete(*main_ctx_, source_id);
    requestRuntimeStatus();
    return;
  }
  RuntimeFetcher& fetcher = found->second;
  storage::FetcherState& state = fetcher.State;
  metrics::FetcherCounters& counters = metrics::Fetcher(source_id);
  const std::optional<base::Error> write_failure =
      job ? job->failed_write->Get() : std::optional<base::Error>();

  // A job whose writes failed ends as cancelled even if its fetch went through: the rows are
  // not all stored, so the run resumes later instead of being recorded as done.
  if ((update.Err && update.Err->IsCancellation()) || (!update.Err && write_failure)) {
    runtime_phase_[source_id] = std::string(fetchers::kPhaseCanceled);
    (write_failure ? counters.jobs_failed : counters.jobs_cancelled)
        .fetch_add(1, std::memory_order_relaxed);
    log::Errf("[JOB] fail {} in {}: {}", source_id, base::FormatDuration(elapsed),
              update.Err ? update.Err->Text() : write_failure->Message());
    if (write_failure) recordFailure(source_id, fetcher, write_failure->Message());
    return;
  }

  // A failed run keeps its running hashes, like one cut short: once its table holds rows of its
  // configuration, the next run fills the gaps from them instead of rebuilding.
  if (update.Err) {
    runtime_phase_[source_id] = std::string(fetchers::kPhaseFailed);
    counters.jobs_failed.fetch_add(1, std::memory_order_relaxed);
    log::Errf("[JOB] fail {} in {}: {}", source_id, base::FormatDuration(elapsed),
              update.Err->Text());
    recordFailure(source_id, fetcher, update.Err->Text(),
                  quotaHold(*update.Err, job ? job->provider.get() : nullptr));
    return;
  }

  runtime_phase_.erase(source_id);
  counters.jobs_succeeded.fetch_add(1, std::memory_order_relaxed);
  log::Okf("[JOB] done {} in {}", source_id, base::FormatDuration(elapsed));
  state.StateString = job ? job->state_hash : state.RunningStateHash;
  state.DependencyHash = job ? job->dependency_hash : state.RunningDependencyHash;
  state.RunningStateHash.clear();
  state.RunningDependencyHash.clear();
  state.LastUpdated = unixMillis(update.StartTime);
  if (job && job->full_refresh) state.ForceFullRefresh = 0;
  if (base::Result<void> written = writeState(state); !written.ok())
    log::Errf("Failed to save state for {}: {}", state.SourceID, written.error());
  retries_.erase(source_id);
  last_errors_.erase(source_id);

  if (base::Result<FetcherKind> kind = initFetcher(fetcher.Cfg); kind.ok())
    cancelChangedDependents(kind->Record->TableName());
}

void Controller::cancelChangedDependents(const std::string& table) {
  auto dependents = deps_.dependentsByTable.find(table);
  if (dependents == deps_.dependentsByTable.end()) return;
  for (const std::string& dependent : dependents->second) {
    auto fetcher = fetchers_.find(dependent);
    auto running = running_.find(dependent);
    if (fetcher == fetchers_.end() || running == running_.end()) continue;
    if (running->second.dependency_hash ==
        calculateDependencyHash(fetcher->second, fetchers_, deps_))
      continue;
    log::Stepf("[DEPS] {} updated → cancelling dependent {}", table, dependent);
    running->second.ctx->Cancel();
  }
}

void Controller::handleTableReady(const std::string& source_id) {
  auto running = running_.find(source_id);
  auto fetcher = fetchers_.find(source_id);
  if (running == running_.end() || fetcher == fetchers_.end()) return;
  if (base::Result<void> written = recordTableReady(fetcher->second.State, running->second, true);
      !written.ok()) {
    // The stored state still asks for a rebuild, which is safe: a restart empties the table again.
    log::Errf("Could not record the reset of {}: {}", source_id, written.error());
  }
}

base::Result<void> Controller::recordTableReady(storage::FetcherState& state, const RunningJob& job,
                                                bool reset) {
  storage::FetcherState next = state;
  next.RunningStateHash = job.state_hash;
  next.RunningDependencyHash = job.dependency_hash;
  // A reload is answered once its table has been emptied: a failure after that continues from
  // what the run stored. A list's reload, which empties nothing, is answered by its success.
  if (reset && job.full_refresh) next.ForceFullRefresh = 0;
  QV_RETURN_IF_ERROR(writeState(next));
  state = std::move(next);
  return {};
}

// One row, written directly rather than through the writer's queue, so that the state is stored
// before the job starts and a job's outcome is stored before the next scan. The write is not tied
// to the stop signal: an outcome that arrives together with it is still recorded, instead of the
// finished run being taken for an interrupted one at the next start.
base::Result<void> Controller::writeState(const storage::FetcherState& state) {
  storage::RowSpan<storage::FetcherState> row(std::span<const storage::FetcherState>(&state, 1));
  return storage_.WriteDataToTable(*base::Context::Background(), row,
                                   storage::FetcherState::kTableName, {});
}

std::vector<Controller::IndexTarget> Controller::indexTargets() const {
  std::vector<IndexTarget> targets;
  if (!validation_errors_.empty()) return targets;
  for (const auto& [source_id, fetcher] : fetchers_) {
    base::Result<FetcherKind> kind = initFetcher(fetcher.Cfg);
    if (!kind.ok()) continue;
    targets.push_back({source_id, kind->Record->TableName(), fetcher.Cfg.Indexes});
  }
  return targets;
}

bool Controller::syncIndexes(const base::Context& ctx, const std::vector<IndexTarget>& targets) {
  for (const IndexTarget& target : targets) {
    base::Result<bool> exists = storage_.TableExists(ctx, target.table);
    if (!exists.ok()) {
      log::Errf("Index sync: table-exists check failed for {}: {}", target.source_id,
                exists.error());
      return false;
    }
    // A table that does not exist yet gets its indexes when its first write creates it.
    if (!*exists) continue;
    // The phase shows while the indexes build; what the fetcher showed before comes back after,
    // unless something else (a pause) replaced the phase meanwhile.
    std::optional<fetchers::UpdatePhase> previous;
    const auto show = [this](auto change) {
      std::vector<FetcherSnapshot> snapshot;
      {
        base::MutexLock lock(mu_);
        change(runtime_phase_);
        snapshot = runtimeSnapshot();
      }
      publishRuntime(std::move(snapshot));
    };
    base::Result<void> matched = storage_.EnsureIndexesMatch(
        ctx, target.table, target.indexes,
        [&] {
          show([&](std::map<std::string, fetchers::UpdatePhase>& phases) {
            if (auto phase = phases.find(target.source_id); phase != phases.end())
              previous = phase->second;
            phases[target.source_id] = std::string(fetchers::kPhaseIndexing);
          });
        },
        [&] {
          show([&](std::map<std::string, fetchers::UpdatePhase>& phases) {
            auto phase = phases.find(target.source_id);
            if (phase == phases.end() || phase->second != fetchers::kPhaseIndexing) return;
            if (previous) {
              phase->second = *previous;
            } else {
              phases.erase(phase);
            }
          });
        });
    if (!matched.ok()) {
      log::Errf("Failed to update indexes for {}: {}", target.source_id, matched.error());
      return false;
    }
  }
  return true;
}

}  // namespace qv::controller
