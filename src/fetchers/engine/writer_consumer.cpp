/*
 * Builds the progress messages a fetch job sends to its controller, and the page consumers that
 * hand fetched rows to the storage writer. SendPhase and SendTableReady each post one message.
 * MakeWriterConsumerFactory returns a factory that yields one consumer per table; each consumer
 * queues a page as a write request counted in the caller's wait group, then reports the row count.
 * FailedWriteOf reads the FailedWrite holder that every such write request also carries, so a job
 * can turn a failed write into its own error.
 */
#include "fetchers/engine/writer_consumer.h"

#include <string>
#include <utility>

#include "storage/storage_manager.h"

namespace qv::fetchers {
namespace {

void sendProgress(UpdateChannel* channel, FetchUpdate update) {
  // A job with a null UpdateChan reports no progress at all; every sender here goes through this
  // check.
  if (channel == nullptr) return;
  // The controller drains its queue until every job has ended, so a failed send means the
  // process is already past caring about progress.
  (void)channel->Send(std::move(update));
}

}  // namespace

void SendPhase(const FetchJobData& job, std::string_view phase) {
  FetchUpdate update;
  update.FetcherSourceID = config::GetSourceID(job.FetcherCfg);
  update.Type = FetchUpdateType::FetchUpdateProgress;
  update.Phase = std::string(phase);
  sendProgress(job.UpdateChan, std::move(update));
}

void SendTableReady(const FetchJobData& job) {
  FetchUpdate update;
  update.FetcherSourceID = config::GetSourceID(job.FetcherCfg);
  update.Type = FetchUpdateType::FetchUpdateTableReady;
  sendProgress(job.UpdateChan, std::move(update));
}

std::optional<errors::CustomError> FailedWriteOf(const FetchJobData& job) {
  if (job.FailedWrite == nullptr) return std::nullopt;
  std::optional<base::Error> failed = job.FailedWrite->Get();
  if (!failed) return std::nullopt;
  // The stored write error becomes the cause, so the job's error carries the writer's own message.
  return errors::SignalError(errors::CustomErrorKind::KindUnclassified, "a write failed",
                             std::move(failed));
}

GenericConsumerFactory MakeWriterConsumerFactory(const FetchJobData& job, base::WaitGroup& wg) {
  // The lambda captures the pointers, source ID and index list by value, so it keeps no reference
  // to `job`; only `wg` is held by reference.
  return [manager = job.StorageManager, channel = job.UpdateChan,
          source_id = config::GetSourceID(job.FetcherCfg), indexes = job.FetcherCfg.Indexes,
          failure = job.FailedWrite, &wg](const std::string& table) -> GenericPageConsumer {
    return
        [manager, channel, source_id, indexes, failure, table, &wg](
            const base::Context& ctx,
            std::unique_ptr<storage::PersistableList> rows) -> std::optional<errors::CustomError> {
          // A null or empty page returns success at once: no write request and no progress
          // message.
          if (rows == nullptr || rows->empty()) return std::nullopt;
          // Taken before `rows` is moved into the request, after which the pointer is null.
          const auto count = static_cast<std::int64_t>(rows->size());
          storage::WriteRequest request{std::move(rows), table, indexes, &wg, source_id, failure};
          // Enqueue counts the request in `wg` before it is queued, so a waiter never misses it.
          base::Result<void> queued = manager->Enqueue(std::move(request), ctx);
          // On failure the rows were not queued, so no progress is sent and the error names the
          // row count and table.
          if (!queued.ok()) {
            return errors::SignalError(errors::CustomErrorKind::KindUnclassified, "",
                                       base::Errorf("failed to queue {} rows for table {}: {}",
                                                    count, table, queued.error()));
          }
          FetchUpdate update;
          update.FetcherSourceID = source_id;
          update.Type = FetchUpdateType::FetchUpdateProgress;
          // Reported only after Enqueue succeeded, so the progress total counts queued rows, not
          // fetched ones.
          update.ItemsProcessed = count;
          sendProgress(channel, std::move(update));
          return std::nullopt;
        };
  };
}

}  // namespace qv::fetchers
