#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/waker.h"
#include "config/config.h"
#include "controller/decisions.h"
#include "controller/fetcher_reaper.h"
#include "controller/loop_heartbeat.h"
#include "controller/retry_backoff.h"
#include "controller/runtime_fetcher.h"
#include "controller/runtime_status.h"
#include "controller/validation.h"
#include "fetchers/engine/fetch_job.h"
#include "providers/api_provider.h"
#include "storage/storage.h"
#include "storage/storage_error.h"
#include "storage/storage_manager.h"

namespace qv::controller {

// Timings and provider settings of a controller. The defaults are the production values; tests
// shorten the periods and point the providers at a local fake.
struct ControllerOptions {
  std::chrono::nanoseconds fetch_period = std::chrono::milliseconds(200);    // the scan
  std::chrono::nanoseconds status_period = std::chrono::seconds(10);         // heartbeat line
  std::chrono::nanoseconds runtime_status_period = std::chrono::seconds(2);  // runtime status
  std::chrono::nanoseconds stop_report_period = std::chrono::seconds(2);     // "[Stopping]"
  std::chrono::nanoseconds throttle_stats_period = std::chrono::seconds(30);
  // The wait after a fetcher's first failed run, doubling with each further failure up to the cap.
  std::chrono::nanoseconds retry_base = std::chrono::seconds(1);
  std::chrono::nanoseconds retry_max = std::chrono::minutes(15);
  // How far ahead of the system clock the scan reads the time when it decides whether stored data
  // has gone stale, and nowhere else. Zero in production; end-to-end tests set it so that data
  // that stays fresh for a minute goes stale within seconds.
  std::chrono::nanoseconds staleness_clock_ahead{0};
  // How far ahead of the system clock the providers' daily request quotas read the time, which
  // decides the UTC day requests are counted in and when a used-up day ends. Zero in production;
  // end-to-end tests set it to move past midnight UTC.
  std::chrono::nanoseconds quota_clock_ahead{0};
  // How long a rebuild waits before it empties its table. Zero in production; end-to-end tests
  // set it to stop the process at that instant.
  std::chrono::milliseconds hold_before_reset{0};
  // Fails chosen writes of the writer. Empty in production; end-to-end tests set it to show what
  // a failed write does to a job.
  storage::WriteFaultHook write_fault;
  // Given to every provider object the controller creates.
  providers::ProviderOptions provider_options;
  // Called on the loop thread at the start of every turn of Run's loop, which turns at least
  // every fetch_period while the loop is healthy; never under the controller's lock. It must not
  // wait. Empty in production unless a service manager watches the loop.
  std::function<void()> loop_turn;
};

// A request to save the configuration in force to the configuration file.
struct SaveRequest {};

// Where the loop answers a request for the configuration in force (one element is enough).
using ConfigReply = std::shared_ptr<base::Channel<config::JSONConfig>>;

// What a fetcher is doing now, as the runtime status shows it.
struct FetcherActivity {
  std::string phase;  // the last phase its job reported or the controller set; empty if none
  bool running = false;
  int failures = 0;  // failed runs in a row
  // While a failure holds the fetcher back: how long until it may start again.
  std::optional<std::chrono::nanoseconds> retry_in;
};

// Owns the configured fetchers and their persistent state, starts one job at a time per fetcher
// when it needs an update and its inputs are ready, records each job's outcome in
// "_fetcher_state", and reacts to storage failures, configurations, save requests and the stop.
//
// Thread safety: Run's loop thread owns the fetcher tables. It holds `mu_` while it handles an
// event, and so does every operation called from another thread (RuntimeActivity and the control
// requests), so those see the tables between two events. `mu_` is never held while the loop
// waits, nor while it sends a reply, builds indexes or counts rows. IsFetcherActive and
// LookupPersistableProto read a directory of the configured fetchers under a lock of its own, so
// data requests never wait on the loop. The four public queues may be used from any thread. Each
// job runs on a thread of its own and reaches the controller only through FetchUpdateChan and its
// context.
// How often the status reads a bars table's newest bar again while its fetcher fills it.
inline constexpr std::chrono::seconds kNewestBarRefreshWhileRunning{10};

// A loop silent for longer than this is reported unhealthy (it turns at least every fetch period).
inline constexpr std::chrono::seconds kLoopStallLimit{15};

// Whether the service does its work, as a health check sees it.
struct ServiceHealth {
  bool ok = true;
  std::string reason;  // why not; empty when ok
};

class Controller {
 public:
  // Builds the runtime fetchers from `config` and the stored fetcher states, starts the single
  // database writer, creates the provider objects, checks the configuration and, when it has no
  // problems, brings every existing table's indexes in line with it. Fatal conditions come back
  // as errors: "FATAL: <cause>" when the states cannot be read, "Has not implemented provider to
  // init: <id>", or the message of a fetcher whose type and provider have no data kind.
  // `storage` must outlive the controller; `publish_status` receives every runtime status.
  static base::Result<std::unique_ptr<Controller>> New(config::JSONConfig config,
                                                       storage::Storage& storage,
                                                       RuntimeStatusSink publish_status,
                                                       std::string config_file_name,
                                                       ControllerOptions options = {});

  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // The loop, until `ctx` ends; then waits for every running job, stops the writer and the
  // throttle statistics, and returns. Called once, on a thread of its own.
  void Run(const base::ContextPtr& ctx);

  // Whether `source_id` names a configured fetcher.
  bool IsFetcherActive(const std::string& source_id) const EXCLUDES(mu_);
  // The zero record of a configured fetcher's data kind (static storage duration); null if the
  // source ID is not configured.
  const storage::FetcherPersistable* LookupPersistableProto(const std::string& source_id) const
      EXCLUDES(mu_);
  // The bar interval ("1Min") configured for a bars fetcher; empty for a list fetcher, a bars
  // fetcher without one, or a source ID that is not configured.
  std::string LookupBarInterval(const std::string& source_id) const EXCLUDES(mu_);
  // Every configured fetcher's activity by source ID.
  std::map<std::string, FetcherActivity> RuntimeActivity() const EXCLUDES(mu_);

  // Control requests from HTTP threads (control.cpp). Both persist the fetcher's state row and
  // cancel its running job; an unknown source ID is refused with "unknown fetcher \"<id>\"".
  // Flips the fetcher's pause flag and returns the new value. A paused fetcher never starts.
  base::Result<bool> TogglePauseFetcher(const std::string& source_id) EXCLUDES(mu_);
  // Asks for a full refresh: the next scan rebuilds the fetcher's data unless it is paused.
  base::Result<void> RequestReloadFetcher(const std::string& source_id) EXCLUDES(mu_);

  // The generated documentation of the configuration in force (documentation.cpp). Changes
  // nothing.
  std::string GenerateCompleteDocumentation() const EXCLUDES(mu_);

  // Healthy while the loop turns, the configuration passes validation and the writer takes work.
  // Takes no lock the loop holds: answers at once whatever the loop is doing.
  ServiceHealth Health() const EXCLUDES(health_mu_);
  // The runtime status published last; null before the first. Never waits for the loop.
  std::shared_ptr<const RuntimeStatus> LatestRuntimeStatus() const EXCLUDES(health_mu_);
  // Requests waiting for the writer, and how many it holds at most.
  std::size_t WriteQueueLength() const { return storage_manager_->QueueLen(); }
  std::size_t WriteQueueCapacity() const { return storage_manager_->QueueCapacity(); }

  // Inputs of the loop.
  base::Channel<config::JSONConfig> UpdateConfigChan{1};  // configurations from the GUI
  base::Channel<ConfigReply> GetCurrentConfigChan{0};     // unbuffered: one request at a time
  base::Channel<SaveRequest> DumpJSONChan{5};             // filled by the loop, without waiting
  fetchers::UpdateChannel FetchUpdateChan{20};            // messages from jobs

 private:
  struct RunningJob {
    base::ContextPtr ctx;
    bool full_refresh = false;  // the run answers a reload request
    // The job's first failed write, recorded by the writer (shared with the job).
    std::shared_ptr<storage::WriteFailure> failed_write;
    std::shared_ptr<fetchers::JobProgress> progress;
    // The configuration and dependency hashes the run brings the table to. They become the
    // fetcher's running hashes once the table holds rows of this configuration: at the start of a
    // run that continues the table, after the reset of a rebuild.
    std::string state_hash;
    std::string dependency_hash;
    // The provider the job fetches from: its retries in progress show in the status.
    std::shared_ptr<providers::APIProvider> provider;
  };
  struct FetcherRetry {
    RetryBackoff backoff;
    config::JSONFetcher cfg;  // the configuration that failed; another one starts afresh
  };
  // A configured table whose indexes are brought in line with its configuration.
  struct IndexTarget {
    std::string source_id;
    std::string table;
    storage::IndexList indexes;
  };

  Controller(config::JSONConfig config, storage::Storage& storage, RuntimeStatusSink publish_status,
             std::string config_file_name, ControllerOptions options);

  base::Result<void> addActiveProviders(const config::JSONConfig& config) REQUIRES(mu_);
  void rebuildChecks() REQUIRES(mu_);

  // ---- The loop (controller.cpp) ---------------------------------------------------------------
  bool handleReadyInputs();
  void handleFetchUpdate(const fetchers::FetchUpdate& update) REQUIRES(mu_);
  void handleFinished(const fetchers::FetchUpdate& update) REQUIRES(mu_);
  void handleTableReady(const std::string& source_id) REQUIRES(mu_);
  void handleStorageError(const storage::StorageError& error) REQUIRES(mu_);
  void drainStorageErrors() REQUIRES(mu_);
  // ---- Reconfiguration (reconfiguration.cpp) --------------------------------------------------
  // Takes in a configuration from the GUI while jobs keep running; refuses one that names a
  // provider or a fetcher kind without implementation, keeping the one in force. Returns the
  // tables whose indexes are to be synced once `mu_` is released; none when refused.
  std::optional<std::vector<IndexTarget>> applyConfig(config::JSONConfig config) REQUIRES(mu_);
  base::Result<void> checkImplemented(const config::JSONConfig& config) const;
  void cancelInvalidRunningFetchers(const config::JSONConfig& config) REQUIRES(mu_);
  void purgeRemovedFetchers(const config::JSONConfig& config) REQUIRES(mu_);
  void updateProviders() REQUIRES(mu_);
  // Saves the configuration in force to the file; a failure is logged and changes nothing else.
  void saveConfig() EXCLUDES(mu_);
  void logHeartbeat() REQUIRES(mu_);
  // The runtime status (control.cpp). A change asks for one, which the loop takes after the event
  // at hand: the fetchers' snapshot under `mu_`, then the row counts and the database size
  // without it, handed to `publish_status_`, which never waits.
  void requestRuntimeStatus() REQUIRES(mu_);
  std::vector<FetcherSnapshot> runtimeSnapshot() const REQUIRES(mu_);
  void publishRuntime(std::vector<FetcherSnapshot> snapshot) EXCLUDES(mu_);
  void publishRuntimeIfRequested() EXCLUDES(mu_);
  // Makes the lookups of IsFetcherActive and LookupPersistableProto follow `fetchers_`.
  void publishDirectory() REQUIRES(mu_);
  // The text of a failure as the status shows it: the configured API keys masked.
  std::string maskKeys(std::string text) const REQUIRES(mu_);
  void stopSequence();
  void joinJob(const std::string& source_id);

  // ---- Jobs (controller_jobs.cpp) --------------------------------------------------------------
  void scan() REQUIRES(mu_);
  bool waitingAfterFailure(const std::string& source_id, const RuntimeFetcher& fetcher,
                           RetryBackoff::Clock::time_point now) REQUIRES(mu_);
  void startJob(const std::string& source_id, RuntimeFetcher& fetcher, const FetcherKind& kind,
                fetchers::UpdateReason reason, const std::string& dependency_hash,
                std::shared_ptr<providers::APIProvider> provider) REQUIRES(mu_);
  // Counts a failed run towards the fetcher's back-off and keeps its text for the status. With
  // `hold` (a used-up request quota), the fetcher waits that long instead, and the back-off does
  // not grow.
  void recordFailure(const std::string& source_id, const RuntimeFetcher& fetcher, std::string error,
                     std::optional<std::chrono::nanoseconds> hold = std::nullopt) REQUIRES(mu_);
  void cancelChangedDependents(const std::string& table) REQUIRES(mu_);
  // Records that the fetcher's table holds rows of `job`'s configuration: its running hashes
  // become the job's. `reset` says the job has just emptied the table, which answers a reload.
  base::Result<void> recordTableReady(storage::FetcherState& state, const RunningJob& job,
                                      bool reset) REQUIRES(mu_);
  base::Result<void> writeState(const storage::FetcherState& state);
  // Every configured table with its indexes, when the configuration has no problems.
  std::vector<IndexTarget> indexTargets() const REQUIRES(mu_);
  // Brings the indexes of the targets that exist in line with their configuration, showing the
  // "indexing" phase meanwhile. An index build is long database work, so never under `mu_`.
  bool syncIndexes(const base::Context& ctx, const std::vector<IndexTarget>& targets) EXCLUDES(mu_);

  // Constant after construction.
  const ControllerOptions options_;
  storage::Storage& storage_;
  const RuntimeStatusSink publish_status_;
  const std::string config_file_name_;
  base::Waker waker_;  // the loop's one wake-up source; declared before the queues it watches
  base::Channel<storage::StorageError> storage_errors_{100};
  std::unique_ptr<storage::StorageManager> storage_manager_;
  FetcherReaper reaper_{storage_};
  // Read by whichever thread publishes a status; locks itself.
  NewestBarCache newest_bars_{kNewestBarRefreshWhileRunning};

  // Owned by the loop thread.
  base::ContextPtr main_ctx_;
  std::map<std::string, std::jthread> job_threads_;  // by source ID, joined once the job ended

  // Job threads that have not ended yet (the jobs' wait group); each notifies the waker as it
  // ends.
  std::atomic<int> jobs_alive_{0};
  LoopHeartbeat heartbeat_;

  // What the health check and the metrics read without the loop's lock.
  mutable base::Mutex health_mu_ ACQUIRED_AFTER(mu_);
  std::optional<std::string> config_stall_ GUARDED_BY(health_mu_);  // the first validation error
  std::shared_ptr<const RuntimeStatus> latest_status_ GUARDED_BY(health_mu_);

  mutable base::Mutex mu_;
  config::JSONConfig config_ GUARDED_BY(mu_);
  RuntimeFetchers fetchers_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<providers::APIProvider>> providers_ GUARDED_BY(mu_);
  // The entry each provider object was made from: a changed key or plan needs a new object.
  std::map<std::string, config::JSONProvider> provider_entries_ GUARDED_BY(mu_);
  DependencyMap deps_ GUARDED_BY(mu_);
  ValidationErrors validation_errors_ GUARDED_BY(mu_);
  bool waiting_for_config_fix_ GUARDED_BY(mu_) = false;
  std::map<std::string, RunningJob> running_ GUARDED_BY(mu_);  // presence means "running"
  std::map<std::string, fetchers::UpdatePhase> runtime_phase_ GUARDED_BY(mu_);
  std::map<std::string, FetcherRetry> retries_ GUARDED_BY(mu_);
  std::map<std::string, std::string> last_errors_ GUARDED_BY(mu_);  // cleared by a success
  std::set<std::string> reported_without_provider_ GUARDED_BY(mu_);
  bool runtime_requested_ GUARDED_BY(mu_) = false;

  // Source ID → the zero record of its data kind and its bar interval, replaced whole with each
  // configuration.
  struct DirectoryEntry {
    const storage::FetcherPersistable* record = nullptr;
    std::string bar_interval;
  };
  mutable base::Mutex directory_mu_ ACQUIRED_AFTER(mu_);
  std::map<std::string, DirectoryEntry> directory_ GUARDED_BY(directory_mu_);
};

}  // namespace qv::controller
