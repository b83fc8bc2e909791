#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/wait_group.h"
#include "errors/custom_error.h"
#include "fetchers/engine/fetch_job.h"
#include "fetchers/engine/writer_consumer.h"
#include "log/logger.h"
#include "storage/storage.h"

namespace qv::fetchers {

namespace detail {

// The table a shadow swap fills: the live table's name followed by "_staging".
std::string stagingTableName(const std::string& live);

}  // namespace detail

// The whole-list update of a reference list. Every call of `fetch` gets the job's context and
// provider, the adapted consumer of the table being filled, the fetcher's metadata and the
// prototype's category; its count is not used. T is a storable row kind with a category
// (storage::FetcherPersistable); `prototype` is a zero row of it.
//
// Shadow swap: fetches into the staging table (created if missing, emptied first) and swaps it
// in once every queued write has committed, so readers see the previous list until then. A
// failed or cancelled fetch, or a failed staging write, leaves the live table untouched and the
// staging table as far as it got.
template <class T>
std::optional<errors::CustomError> executeShadowSwap(FetchJobData& job,
                                                     const GenericConsumerFactory& factory,
                                                     base::WaitGroup& wg,
                                                     const FetchFunction<T>& fetch,
                                                     const T& prototype) {
  using errors::CustomErrorKind;
  const std::string live = prototype.TableName();
  const std::string staging = detail::stagingTableName(live);
  SendPhase(job, kPhaseSwapping);
  log::Debugf("[Snapshot] Shadow swap table={}", live);

  // Straight to the database: nothing of this run is queued for the staging table yet.
  base::Result<void> prepared = job.Storage->PrepareStagingTable(*job.Ctx, prototype, staging);
  if (!prepared.ok()) {
    return errors::SignalError(
        CustomErrorKind::KindSnapshotStorage, "",
        base::Errorf("failed to prepare staging table {}: {}", staging, prepared.error()));
  }

  const PageConsumer<T> consumer = adaptConsumer<T>(factory(staging));
  SendPhase(job, kPhaseFetching);
  FetchOutcome fetched =
      fetch(*job.Ctx, job.Provider.get(), consumer, job.FetcherCfg.Metadata, prototype.Category());
  if (fetched.Err) return std::move(fetched.Err);

  wg.Wait();  // the whole new list sits in the staging table, unless a write of it failed
  if (auto failed = FailedWriteOf(job)) return failed;
  base::Result<void> swapped =
      job.Storage->SwapTables(*job.Ctx, live, staging, job.FetcherCfg.Indexes);
  if (!swapped.ok()) {
    return errors::SignalError(
        CustomErrorKind::KindSnapshotStorage, "",
        base::Errorf("failed to swap tables from {} to {}: {}", staging, live, swapped.error()));
  }
  log::Debugf("[Snapshot] Shadow swap done table={}", live);
  return std::nullopt;
}

// First fill: fetches straight into the live table, which the writer creates with its indexes on
// the first write. A fill cut short leaves a partial table, which the next run replaces by a swap.
template <class T>
std::optional<errors::CustomError> executeFirstFill(FetchJobData& job,
                                                    const GenericConsumerFactory& factory,
                                                    base::WaitGroup& wg,
                                                    const FetchFunction<T>& fetch,
                                                    const T& prototype) {
  const std::string live = prototype.TableName();
  log::Debugf("[Snapshot] First fill table={}", live);
  SendPhase(job, kPhaseFetching);
  const PageConsumer<T> consumer = adaptConsumer<T>(factory(live));
  FetchOutcome fetched =
      fetch(*job.Ctx, job.Provider.get(), consumer, job.FetcherCfg.Metadata, prototype.Category());
  if (fetched.Err) return std::move(fetched.Err);

  wg.Wait();
  log::Debugf("[Snapshot] First fill done table={}", live);
  return std::nullopt;
}

// Replaces a reference list as a whole, whatever the reason (a new configuration and a reload
// included): a shadow swap when the live table exists, so readers keep the previous list until
// the new one is complete and a failed run never leaves the list emptied; a first fill otherwise.
// `factory` and `wg` are the job's own (the consumers count their writes in `wg`). Returns the
// first failure; rows queued before it are still written.
template <class T>
std::optional<errors::CustomError> RunSnapshotAbleUpdate(FetchJobData& job,
                                                         const GenericConsumerFactory& factory,
                                                         base::WaitGroup& wg,
                                                         const FetchFunction<T>& fetch,
                                                         const T& prototype) {
  const std::string live = prototype.TableName();
  base::Result<bool> exists = job.Storage->TableExists(*job.Ctx, live);
  if (!exists.ok()) {
    return errors::SignalError(
        errors::CustomErrorKind::KindUnclassified, "",
        base::Errorf("From RunSnapshotAbleUpdate, could not check existence for table {}: {}", live,
                     exists.error()));
  }
  if (*exists) return executeShadowSwap<T>(job, factory, wg, fetch, prototype);
  return executeFirstFill<T>(job, factory, wg, fetch, prototype);
}

}  // namespace qv::fetchers
