#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "config/config.h"
#include "config/fetcher_category.h"
#include "errors/custom_error.h"
#include "fetchers/engine/update_reason.h"
#include "providers/api_provider.h"
#include "storage/persistable.h"

namespace qv::storage {
class Storage;
class StorageManager;
class WriteFailure;
}  // namespace qv::storage

namespace qv::fetchers {

// ---------------------------------------------------------------------------------------------
// Messages from a job to the controller.

enum class FetchUpdateType : int {
  FetchUpdateProgress = 0,  // a phase, or rows queued by the consumer
  FetchUpdateFinished = 1,  // the job ended; its queued writes are all done
  // A rebuild has emptied its table (or found none): every row stored from now on belongs to the
  // job's configuration, so a run cut short after this continues instead of rebuilding again.
  FetchUpdateTableReady = 2,
};

// What a fetcher is doing, as the user sees it.
using UpdatePhase = std::string;
inline constexpr std::string_view kPhaseSwapping = "swapping";
inline constexpr std::string_view kPhaseFetching = "fetching";
inline constexpr std::string_view kPhaseDeleting = "deleting... (might take long)";
inline constexpr std::string_view kPhaseReadingJobs = "reading jobs";
inline constexpr std::string_view kPhaseIndexing = "indexing ... (might take long)";
inline constexpr std::string_view kPhasePaused = "paused";
inline constexpr std::string_view kPhaseCanceled = "canceled";
inline constexpr std::string_view kPhaseFailed = "failed";

struct FetchUpdate {
  std::string FetcherSourceID;             // type immediately followed by provider ID
  std::optional<errors::CustomError> Err;  // only in the finished message of a failed job
  FetchUpdateType Type = FetchUpdateType::FetchUpdateProgress;
  std::int64_t ItemsProcessed = 0;  // rows queued by one consumer call; 0 otherwise
  UpdatePhase Phase;                // empty in rows-queued and finished messages
  std::chrono::system_clock::time_point StartTime{};  // the job's start, in the finished message
};

using UpdateChannel = base::Channel<FetchUpdate>;

// How far a time-bound run has worked through its series. The job counts, the controller reads
// it for the runtime status.
struct JobProgress {
  std::atomic<std::int64_t> done{0};
  std::atomic<std::int64_t> total{-1};  // -1 until the run knows its work list
};

// What one job is given. Built fresh per job and owned by the job's thread; it refers to shared
// objects (the storage, the writer, the controller's queue) that outlive the job, and keeps the
// provider alive for the job's lifetime. `Provider` is null when the fetcher's provider ID has no
// provider entry; the request layer then fails the job.
struct FetchJobData {
  base::ContextPtr Ctx;
  config::JSONFetcher FetcherCfg;
  std::shared_ptr<providers::APIProvider> Provider;
  fetchers::UpdateReason UpdateReason = fetchers::UpdateReason::NoUpdateNeeded;
  storage::Storage* Storage = nullptr;
  storage::StorageManager* StorageManager = nullptr;
  // The job's first failed write, set by the writer, which then refuses the job's later writes;
  // may be null (nothing is then recorded).
  std::shared_ptr<storage::WriteFailure> FailedWrite;
  std::chrono::system_clock::time_point StartTime{};
  UpdateChannel* UpdateChan = nullptr;
  std::shared_ptr<JobProgress> Progress;  // may be null
  // Test hook: how long a rebuild waits before it empties its table (0 in service use), so that a
  // test can stop the process at that instant.
  std::chrono::milliseconds HoldBeforeReset{0};
  // What changed since the last successful run, for a run that continues a bars table: its input
  // list's configuration (series no longer listed are deleted), and its history window (grown: each
  // series fetches the older bars it lacks; shrunk: the bars that fell out of it are deleted).
  bool InputsChanged = false;
  bool HistoryGrew = false;
  bool HistoryShrank = false;
};

// ---------------------------------------------------------------------------------------------
// Row flow: provider page → PageProcessor → PageConsumer<T> → GenericPageConsumer → writer queue.

// Rows handed on, or an error; `Count` is meaningful also together with an error (as far as the
// walk got).
struct FetchOutcome {
  std::int64_t Count = 0;
  std::optional<errors::CustomError> Err;
};

// Queues one page of type-erased rows for the writer. Must be safe to call from several threads.
using GenericPageConsumer = std::function<std::optional<errors::CustomError>(
    const base::Context& ctx, std::unique_ptr<storage::PersistableList> rows)>;
// Given the table to write into, returns a consumer that queues rows for it.
using GenericConsumerFactory = std::function<GenericPageConsumer(const std::string& table)>;

// The typed consumer seen by fetch functions and by pagination.
template <class T>
using PageConsumer = std::function<std::optional<errors::CustomError>(const base::Context& ctx,
                                                                      std::vector<T> rows)>;

// One decoded provider page. P offers `std::string GetNextURL() const` (empty on the last page).
template <class P, class T>
struct ProcessedPage {
  P Page;
  std::vector<T> Rows;
  std::optional<errors::CustomError> Err;
};
template <class P, class T>
using PageProcessor = std::function<ProcessedPage<P, T>(std::string_view body)>;

// Fetches a whole list.
template <class T>
using FetchFunction = std::function<FetchOutcome(
    const base::Context& ctx, providers::APIProvider* provider, const PageConsumer<T>& consumer,
    const config::FetcherMetadata& metadata, providers::FetcherCategory category)>;
// Fetches one specifier's rows within a time window.
template <class T>
using TimeBoundFetchFunction = std::function<FetchOutcome(
    const base::Context& ctx, providers::APIProvider* provider,
    const config::TimeBoundOptions& options, const PageConsumer<T>& consumer,
    const config::FetcherMetadata& metadata, providers::FetcherCategory category)>;

// A typed consumer over a generic one: each call moves the rows, in order, into one type-erased
// list and returns the generic consumer's answer unchanged.
template <class T>
PageConsumer<T> adaptConsumer(GenericPageConsumer generic) {
  return [generic = std::move(generic)](const base::Context& ctx, std::vector<T> rows) {
    return generic(ctx, storage::MakeRowList(std::move(rows)));
  };
}

}  // namespace qv::fetchers
