#include "controller/controller.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "controller/loop_timer.h"
#include "fetchers/engine/daily_request_quota.h"
#include "log/logger.h"
#include "providers/throttle_stats.h"

namespace qv::controller {
namespace {

constexpr std::size_t kWriterQueueCapacity = 10;

}  // namespace

base::Result<std::unique_ptr<Controller>> Controller::New(config::JSONConfig config,
                                                          storage::Storage& storage,
                                                          RuntimeStatusSink publish_status,
                                                          std::string config_file_name,
                                                          ControllerOptions options) {
  // The states are read with a context that never ends: construction is not interruptible.
  base::Result<RuntimeFetchers> fetchers =
      buildRuntimeFetchers(*base::Context::Background(), storage, config);
  if (!fetchers.ok()) return base::Error("FATAL: " + fetchers.error().Message());
  for (const auto& [source_id, fetcher] : *fetchers) {
    base::Result<FetcherKind> kind = initFetcher(fetcher.Cfg);
    if (!kind.ok()) return kind.error();
  }

  std::unique_ptr<Controller> controller(
      new Controller(std::move(config), storage, std::move(publish_status),
                     std::move(config_file_name), std::move(options)));
  Controller& c = *controller;
  std::vector<IndexTarget> index_targets;
  {
    base::MutexLock lock(c.mu_);
    c.fetchers_ = std::move(fetchers).value();
    c.publishDirectory();
    if (base::Result<void> added = c.addActiveProviders(c.config_); !added.ok())
      return added.error();
    c.rebuildChecks();
    log::Infof("Controller init: fetchers={} providers={}", c.fetchers_.size(),
               c.config_.Providers.size());
    index_targets = c.indexTargets();
  }
  (void)c.syncIndexes(*base::Context::Background(), index_targets);
  return controller;
}

Controller::Controller(config::JSONConfig config, storage::Storage& storage,
                       RuntimeStatusSink publish_status, std::string config_file_name,
                       ControllerOptions options)
    : options_(std::move(options)),
      storage_(storage),
      publish_status_(std::move(publish_status)),
      config_file_name_(std::move(config_file_name)),
      config_(std::move(config)) {
  storage_manager_ =
      std::make_unique<storage::StorageManager>(storage_, kWriterQueueCapacity, storage_errors_);
  storage_manager_->SetWriteFaultHook(options_.write_fault);
  storage_manager_->Start();
  UpdateConfigChan.SetWaker(&waker_);
  GetCurrentConfigChan.SetWaker(&waker_);
  DumpJSONChan.SetWaker(&waker_);
  FetchUpdateChan.SetWaker(&waker_);
  storage_errors_.SetWaker(&waker_);
}

Controller::~Controller() {
  // A controller that never ran still has its writer; Stop drains it.
  storage_manager_->Stop();
  for (auto& [source_id, thread] : job_threads_) thread.join();
  UpdateConfigChan.SetWaker(nullptr);
  GetCurrentConfigChan.SetWaker(nullptr);
  DumpJSONChan.SetWaker(nullptr);
  FetchUpdateChan.SetWaker(nullptr);
}

base::Result<void> Controller::addActiveProviders(const config::JSONConfig& config) {
  // An identifier that already has an object keeps it, with the key and plan it was made with.
  for (const config::JSONProvider& entry : config.Providers) {
    if (providers_.contains(entry.ID)) continue;
    provider_entries_[entry.ID] = entry;
    if (entry.ID == providers::kPolygonProviderID) {
      providers_[entry.ID] =
          providers::InitPolygonProvider(entry.APIKey, entry.Plan, options_.provider_options);
    } else if (entry.ID == providers::kAlphaVantageProviderID) {
      // The count lives in the database: a provider object made anew for the same key, in this
      // run or the next, goes on from it.
      auto quota = std::make_shared<fetchers::DailyRequestQuota>(
          storage_, entry.ID, std::string(providers::kAlphaVantageLabel), entry.APIKey,
          providers::AlphaVantageDailyLimit(entry.Plan), [ahead = options_.quota_clock_ahead] {
            return std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(ahead);
          });
      providers_[entry.ID] = providers::InitAlphaVantageProvider(
          entry.APIKey, entry.Plan, options_.provider_options, std::move(quota));
    } else {
      return base::Errorf("Has not implemented provider to init: {}", entry.ID);
    }
  }
  return {};
}

void Controller::rebuildChecks() {
  deps_ = buildDependencyMap(fetchers_);
  validation_errors_ = runAllValidations(fetchers_, config_, deps_);
}

bool Controller::IsFetcherActive(const std::string& source_id) const {
  base::MutexLock lock(directory_mu_);
  return directory_.contains(source_id);
}

const storage::FetcherPersistable* Controller::LookupPersistableProto(
    const std::string& source_id) const {
  base::MutexLock lock(directory_mu_);
  auto it = directory_.find(source_id);
  return it == directory_.end() ? nullptr : it->second.record;
}

std::string Controller::LookupBarInterval(const std::string& source_id) const {
  base::MutexLock lock(directory_mu_);
  auto it = directory_.find(source_id);
  return it == directory_.end() ? std::string() : it->second.bar_interval;
}

void Controller::publishDirectory() {
  std::map<std::string, DirectoryEntry> directory;
  for (const auto& [source_id, fetcher] : fetchers_) {
    base::Result<FetcherKind> kind = initFetcher(fetcher.Cfg);
    const config::TimeBoundMeta* bars = config::AsTimeBoundMeta(fetcher.Cfg.Metadata);
    directory.emplace(source_id, DirectoryEntry{kind.ok() ? kind->Record : nullptr,
                                                bars != nullptr ? bars->Interval : ""});
  }
  base::MutexLock lock(directory_mu_);
  directory_.swap(directory);
}

std::map<std::string, FetcherActivity> Controller::RuntimeActivity() const {
  const auto now = RetryBackoff::Clock::now();
  base::MutexLock lock(mu_);
  std::map<std::string, FetcherActivity> activity;
  for (const auto& [source_id, fetcher] : fetchers_) {
    FetcherActivity& a = activity[source_id];
    if (auto phase = runtime_phase_.find(source_id); phase != runtime_phase_.end())
      a.phase = phase->second;
    a.running = running_.contains(source_id);
    auto retry = retries_.find(source_id);
    if (retry == retries_.end() || !(retry->second.cfg == fetcher.Cfg)) continue;
    a.failures = retry->second.backoff.Failures();
    if (retry->second.backoff.Waiting(now)) a.retry_in = *retry->second.backoff.RetryAt() - now;
  }
  return activity;
}

// ---- The loop ----------------------------------------------------------------------------------

void Controller::Run(const base::ContextPtr& ctx) {
  main_ctx_ = ctx;
  log::Infof("Controller running");
  const auto start = LoopTimer::Clock::now();
  LoopTimer fetch_timer(options_.fetch_period, start);
  LoopTimer status_timer(options_.status_period, start);
  LoopTimer runtime_timer(options_.runtime_status_period, start);
  providers::StartSleepStatsPrinter(options_.throttle_stats_period);
  base::Context::Registration wake_on_stop = ctx->OnDone([this] { waker_.Notify(); });

  for (;;) {
    // Taken before looking at the inputs, so that anything arriving after the look ends the wait.
    const std::uint64_t seen = waker_.Generation();
    heartbeat_.Beat();
    if (ctx->Done()) break;
    if (options_.loop_turn) options_.loop_turn();
    bool handled = handleReadyInputs();
    const auto now = LoopTimer::Clock::now();
    if (fetch_timer.Due(now)) {
      fetch_timer.Advance(now);
      base::MutexLock lock(mu_);
      scan();
      handled = true;
    }
    if (status_timer.Due(now)) {
      status_timer.Advance(now);
      base::MutexLock lock(mu_);
      if (validation_errors_.empty()) logHeartbeat();
      handled = true;
    }
    if (runtime_timer.Due(now)) {
      runtime_timer.Advance(now);
      base::MutexLock lock(mu_);
      if (validation_errors_.empty()) requestRuntimeStatus();
      handled = true;
    }
    publishRuntimeIfRequested();
    if (handled) continue;
    waker_.WaitUntil(seen,
                     std::min({fetch_timer.Next(), status_timer.Next(), runtime_timer.Next()}));
  }
  stopSequence();
}

// Takes at most one value from each ready queue, so that no queue starves the others.
bool Controller::handleReadyInputs() {
  bool handled = false;
  if (std::optional<storage::StorageError> error = storage_errors_.TryReceive()) {
    base::MutexLock lock(mu_);
    handleStorageError(*error);
    handled = true;
  }
  if (std::optional<fetchers::FetchUpdate> update = FetchUpdateChan.TryReceive()) {
    {
      base::MutexLock lock(mu_);
      handleFetchUpdate(*update);
    }
    if (update->Type == fetchers::FetchUpdateType::FetchUpdateFinished)
      joinJob(update->FetcherSourceID);
    handled = true;
  }
  if (std::optional<config::JSONConfig> config = UpdateConfigChan.TryReceive()) {
    std::optional<std::vector<IndexTarget>> applied;
    {
      base::MutexLock lock(mu_);
      applied = applyConfig(std::move(*config));
    }
    if (applied) {
      const LoopHeartbeat::BusyScope building_indexes(heartbeat_);
      (void)syncIndexes(*main_ctx_, *applied);
      log::Okf("[CFG] applied");
    }
    handled = true;
  }
  if (std::optional<ConfigReply> reply = GetCurrentConfigChan.TryReceive()) {
    config::JSONConfig current;
    {
      base::MutexLock lock(mu_);
      current = config_;
    }
    // The requester waits for the answer; a stop ends the wait for one that went away.
    if (*reply != nullptr) (void)(*reply)->Send(std::move(current), *main_ctx_);
    handled = true;
  }
  if (DumpJSONChan.TryReceive()) {
    saveConfig();
    handled = true;
  }
  return handled;
}

void Controller::handleFetchUpdate(const fetchers::FetchUpdate& update) {
  if (update.Type == fetchers::FetchUpdateType::FetchUpdateFinished) {
    handleFinished(update);
    return;
  }
  if (update.Type == fetchers::FetchUpdateType::FetchUpdateTableReady) {
    handleTableReady(update.FetcherSourceID);
    return;
  }
  if (update.Type != fetchers::FetchUpdateType::FetchUpdateProgress) return;
  if (update.Phase.empty()) return;  // rows queued: nothing the controller shows changes
  fetchers::UpdatePhase& phase = runtime_phase_[update.FetcherSourceID];
  if (phase == update.Phase) return;
  phase = update.Phase;
  requestRuntimeStatus();
}

void Controller::handleStorageError(const storage::StorageError& error) {
  log::Errf("CRITICAL DB error from '{}': {} — cancelling job", error.FetcherSourceID, error.Err);
  auto running = running_.find(error.FetcherSourceID);
  if (running == running_.end()) {
    log::Warnf("No running job with ID '{}' to cancel", error.FetcherSourceID);
    return;
  }
  // The job ends as cancelled and resumes later; the writer has recorded what failed on the job.
  running->second.ctx->Cancel();
}

// A job's write failures are queued before its end message, but the loop may see the two queues
// in either order; taking the failures first handles them while the job still counts as running.
void Controller::drainStorageErrors() {
  while (std::optional<storage::StorageError> error = storage_errors_.TryReceive())
    handleStorageError(*error);
}

void Controller::logHeartbeat() {
  log::Infof("[Heartbeat] running_jobs={} db_queue={} avg_write_ms={:.2f}", running_.size(),
             storage_manager_->QueueLen(), storage_.AverageWriteTime() / 1e6);
}

void Controller::joinJob(const std::string& source_id) {
  auto thread = job_threads_.find(source_id);
  if (thread == job_threads_.end()) return;
  // The job has sent its end message; all that is left on its thread is to count itself out.
  thread->second.join();
  job_threads_.erase(thread);
}

void Controller::stopSequence() {
  log::Infof("Controller stopping…");
  log::Infof("Waiting for fetchers to complete…");
  // Started after the line above, so that its reports always follow it.
  base::ContextPtr reporter_done = base::Context::WithCancel(base::Context::Background());
  std::jthread reporter([this, reporter_done] {
    while (reporter_done->SleepFor(options_.stop_report_period).ok()) {
      log::Infof("[Stopping] running_jobs={} db_queue={} average_write_time={} ms",
                 jobs_alive_.load(), storage_manager_->QueueLen(),
                 storage_.AverageWriteTime() / 1e6);
    }
  });

  // Every job's context is a child of the cancelled main context, so they are all winding down;
  // their messages and write failures are taken and dropped so that none of them blocks on a
  // full queue meanwhile.
  for (;;) {
    const std::uint64_t seen = waker_.Generation();
    while (FetchUpdateChan.TryReceive() || storage_errors_.TryReceive()) {
    }
    if (jobs_alive_.load() == 0) break;
    waker_.WaitUntil(seen, LoopTimer::Clock::now() + std::chrono::hours(1));
  }
  for (auto& [source_id, thread] : job_threads_) thread.join();
  job_threads_.clear();
  reporter_done->Cancel();
  reporter.join();
  log::Okf("All fetchers completed");

  storage_manager_->Stop();
  providers::StopSleepStatsPrinter();
}

}  // namespace qv::controller
