#pragma once

#include <string_view>

#include "base/wait_group.h"
#include "fetchers/engine/fetch_job.h"

namespace qv::fetchers {

// Sends one FetchUpdateProgress message with `phase` on the job's update queue, waiting while the
// queue is full. Does nothing when the job has no queue.
void SendPhase(const FetchJobData& job, std::string_view phase);
// Tells the controller that the job's table now holds only rows of the job's configuration.
void SendTableReady(const FetchJobData& job);

// The job's failed write as the job's error, once its writes are done; nothing if none failed.
// A job checks it before it reports success or swaps a table in.
std::optional<errors::CustomError> FailedWriteOf(const FetchJobData& job);

// The job's generic consumer factory: each consumer it returns queues every non-empty page as one
// write request for the given table on job.StorageManager (with the fetcher's configured indexes,
// its source ID, its FailedWrite and `wg`), then reports the number of rows queued on the job's
// update queue. An empty page queues nothing and sends nothing. The send to the writer waits while
// its queue is full; if the context passed to the consumer ends first, the consumer returns a
// KindUnclassified error that wraps the context's error and nothing is queued or reported.
//
// The factory copies what it needs from `job` (StorageManager and UpdateChan must outlive it and
// every consumer); `wg` must outlive them too. Thread safety: the factory and its consumers may be
// called from several threads at once.
GenericConsumerFactory MakeWriterConsumerFactory(const FetchJobData& job, base::WaitGroup& wg);

}  // namespace qv::fetchers
