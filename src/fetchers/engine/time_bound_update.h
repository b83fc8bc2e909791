#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "base/wait_group.h"
#include "config/config.h"
#include "errors/custom_error.h"
#include "fetchers/engine/fetch_job.h"
#include "fetchers/engine/worker_pool.h"
#include "fetchers/engine/writer_consumer.h"
#include "log/logger.h"
#include "storage/storage.h"

namespace qv::fetchers {

// The outcome of one specifier's fetch: rows handed to the consumer, and its error if any.
struct fetchResult {
  std::string specifier;
  std::int64_t count = 0;
  std::optional<errors::CustomError> err;

  const std::optional<errors::CustomError>& GetError() const { return err; }
};

inline constexpr int kTimeBoundWorkers = 5;

namespace detail {

// The window start of one job: the configured start for a full refresh or a specifier with
// nothing stored, otherwise the start of its last stored bar. That bar is fetched again: it may
// have been stored while still open, and the upsert replaces it with its final values.
inline std::int64_t timeBoundWindowStart(bool full, std::int64_t from_when,
                                         std::int64_t configured_from) {
  return full || from_when == 0 ? configured_from : from_when;
}

inline std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The failure of a run in which some series failed and the others were fetched: how many of
// `total` failed, and the first few with their errors. Keeps the first failure's kind and cause.
std::optional<errors::CustomError> seriesFailures(const std::vector<fetchResult>& results,
                                                  std::size_t total);

// Fits a stored bars table to what changed since the last successful run (job.InputsChanged,
// job.HistoryShrank): deletes the series its list no longer holds and the bars older than a
// shortened history window. Either delete is one transaction, and doing it again changes
// nothing, so a run cut short after it may repeat it.
template <class T>
std::optional<errors::CustomError> fitToChangedSettings(const FetchJobData& job, const T& prototype,
                                                        const config::TimeBoundMeta& settings) {
  using errors::CustomErrorKind;
  const std::vector<const storage::SpecifierSource*> sources = prototype.Dependencies();
  if (job.InputsChanged && sources.size() == 1 && prototype.DeletesSeriesLeavingTheList()) {
    if (base::Result<void> pruned =
            job.Storage->DeleteUnlistedSeries(*job.Ctx, prototype, *sources.front());
        !pruned.ok()) {
      return errors::SignalError(CustomErrorKind::KindUnclassified, "",
                                 base::Errorf("failed to delete the series {} no longer lists: {}",
                                              sources.front()->TableName(), pruned.error()));
    }
  }
  if (!job.HistoryShrank) return std::nullopt;
  const std::int64_t window_start = settings.GetTimeBoundMeta().FromMillis;
  if (base::Result<void> trimmed = job.Storage->DeleteRowsBefore(*job.Ctx, prototype, window_start);
      !trimmed.ok()) {
    return errors::SignalError(
        CustomErrorKind::KindUnclassified, "",
        base::Errorf("failed to delete the bars before the history window: {}", trimmed.error()));
  }
  return std::nullopt;
}

}  // namespace detail

// Brings a time series up to now, per specifier. ConfigChanged rebuilds the table (reset when it
// exists, then reported with SendTableReady) from the configured start; every other reason fills
// each specifier's gap from its last stored row. The work list comes from the prototype's
// GetListOfJobs; the jobs run on five worker threads, each fetching one specifier's window through
// `fetch` into the live table. A failing specifier does not stop the others: once every one has
// been tried, the run fails naming those that failed (detail::seriesFailures). An error that
// dooms every request (a cancellation, a refused key, a used-up quota) stops the pool at once and
// is returned. Rows queued before any failure are still written. T is a
// storage::TimeBoundPersistable kind; `prototype` is a zero row of it.
template <class T>
std::optional<errors::CustomError> RunTimeBoundAbleUpdate(FetchJobData& job,
                                                          const GenericConsumerFactory& factory,
                                                          base::WaitGroup& wg, const T& prototype,
                                                          const TimeBoundFetchFunction<T>& fetch) {
  using errors::CustomErrorKind;
  using Clock = std::chrono::steady_clock;
  const std::string table = prototype.TableName();
  base::Result<bool> exists = job.Storage->TableExists(*job.Ctx, table);
  if (!exists.ok()) {
    return errors::SignalError(
        CustomErrorKind::KindUnclassified, "",
        base::Errorf("From RunTimeBoundUpdate, could not check existence for table {}: {}", table,
                     exists.error()));
  }

  const Clock::time_point start = Clock::now();
  const bool full = job.UpdateReason == UpdateReason::ConfigChanged;
  const std::string_view label = full ? "TimeBound Full Refresh" : "TimeBound Fill Gap";
  log::Debugf("[RunTimeBoundAbleUpdate]-[{}] table={}, with reason={}", label, table,
              job.UpdateReason);

  if (full) {
    if (job.HoldBeforeReset.count() > 0) {
      log::Infof("[RunTimeBoundAbleUpdate] table={} holds {} before its reset", table,
                 base::FormatDuration(job.HoldBeforeReset));
      if (base::Result<void> held = job.Ctx->SleepFor(job.HoldBeforeReset); !held.ok()) {
        return errors::SignalError(CustomErrorKind::KindUnclassified, "", held.error());
      }
    }
    if (*exists) {
      SendPhase(job, kPhaseDeleting);
      base::Result<void> reset =
          job.Storage->ResetTable(*job.Ctx, prototype, job.FetcherCfg.Indexes);
      if (!reset.ok()) {
        return errors::SignalError(
            CustomErrorKind::KindUnclassified, "",
            base::Errorf("failed to reset table {}: {}", table, reset.error()));
      }
    }
    SendTableReady(job);
  }

  const config::TimeBoundMeta* settings = config::AsTimeBoundMeta(job.FetcherCfg.Metadata);
  if (settings == nullptr) {
    return errors::SignalError(
        CustomErrorKind::KindUnclassified, "",
        base::Error("metadata for fetcher does not implement config.TimeBoundMeta"));
  }
  // A run that continues stored rows fits them to a changed list or window; with a grown window
  // each series also fetches the older bars it lacks.
  const bool continues = !full && *exists;
  const bool extend_history = continues && job.HistoryGrew;
  if (continues) {
    if (auto failed = detail::fitToChangedSettings(job, prototype, *settings)) return failed;
  }

  SendPhase(job, kPhaseReadingJobs);
  const Clock::time_point listing = Clock::now();
  base::Result<std::vector<storage::TimeBoundJob>> listed =
      prototype.GetListOfJobs(*job.Ctx, *job.Storage);
  if (!listed.ok()) {
    // The cause stays wrapped, so a cancellation during the read is still recognised as one.
    return errors::SignalError(CustomErrorKind::KindUnclassified, "",
                               base::Errorf("Could not get list of jobs: {}", listed.error()));
  }
  log::Debugf("Time to get list of jobs: {}", base::FormatDuration(Clock::now() - listing));
  std::vector<storage::TimeBoundJob> jobs = std::move(listed).value();
  SortJobsByFromWhen(jobs);
  log::Debugf("Found {} time-bound jobs to process for table '{}'.\n", jobs.size(), table);

  const PageConsumer<T> consumer = adaptConsumer<T>(factory(table));
  SendPhase(job, kPhaseFetching);
  if (job.Progress) job.Progress->total.store(static_cast<std::int64_t>(jobs.size()));

  auto fetchWindow = [&](const base::Context& ctx, const std::string& specifier,
                         const config::TimeBoundFetcherMeta& window, std::int64_t from,
                         std::int64_t to) {
    const config::TimeBoundOptions options{specifier, window.Resolution, from, to};
    return fetch(ctx, job.Provider.get(), options, consumer, job.FetcherCfg.Metadata,
                 prototype.Category());
  };
  auto work = [&](const base::Context& ctx, const storage::TimeBoundJob& one) -> fetchResult {
    // Every series handled counts as done, whatever its window held and however it ended.
    struct CountDone {
      JobProgress* progress;
      ~CountDone() {
        if (progress != nullptr) progress->done.fetch_add(1);
      }
    } count_done{job.Progress.get()};
    // Read afresh per job: the configured start slides with the clock.
    const config::TimeBoundFetcherMeta window = settings->GetTimeBoundMeta();
    fetchResult result{one.Specifier, 0, std::nullopt};
    if (extend_history && one.FromWhen != 0) {
      // The window grew: the bars between its new start and the series' first stored bar.
      base::Result<std::int64_t> first =
          job.Storage->FirstStoredTime(ctx, prototype, one.Specifier);
      if (!first.ok()) {
        result.err =
            errors::SignalError(CustomErrorKind::KindUnclassified, "",
                                base::Errorf("could not read the first stored bar of {}: {}",
                                             one.Specifier, first.error()));
        return result;
      }
      if (*first > window.FromMillis) {
        FetchOutcome older = fetchWindow(ctx, one.Specifier, window, window.FromMillis, *first);
        result.count += older.Count;
        if (older.Err) {
          result.err = std::move(older.Err);
          return result;
        }
      }
    }
    const std::int64_t from = detail::timeBoundWindowStart(full, one.FromWhen, window.FromMillis);
    const std::int64_t to = detail::nowMillis();
    if (to < from) return result;
    FetchOutcome fetched = fetchWindow(ctx, one.Specifier, window, from, to);
    log::Debugf("Did return {} items for ticker [{}]", fetched.Count, one.Specifier);
    result.count += fetched.Count;
    result.err = std::move(fetched.Err);
    return result;
  };
  auto stops_pool = [](const errors::CustomError& err) { return err.AffectsEveryRequest(); };
  PoolOutcome<fetchResult> pooled =
      executeWorkerPool(job.Ctx, jobs, kTimeBoundWorkers, work, stops_pool, label);
  if (pooled.Err) return std::move(pooled.Err);

  std::int64_t total = 0;
  for (const fetchResult& result : pooled.Results) total += result.count;
  wg.Wait();
  // Every page after a failed one was refused, so each series ends before its hole and the next
  // run continues from there.
  if (auto failed = FailedWriteOf(job)) return failed;
  if (std::optional<errors::CustomError> failed =
          detail::seriesFailures(pooled.Results, jobs.size()))
    return failed;
  log::Debugf("[RunTimeBoundAbleUpdate]-[{}] table={} fetched_total={} in={}", label, table, total,
              base::FormatDuration(Clock::now() - start));
  return std::nullopt;
}

}  // namespace qv::fetchers
