#pragma once

#include "fetchers/engine/fetch_job.h"
#include "fetchers/engine/fetcher.h"

namespace qv::controller {

// Runs one fetch job to its end on the calling thread: the fetcher type's FetchAndStore with the
// writer-queue consumer, then a wait until every page it queued has been written, then one
// FetchUpdateFinished message (the job's start time and FetchAndStore's error, if any) on
// job.UpdateChan, waiting while that queue is full. `job` must name a storage manager and an
// update queue that outlive the call.
void RunJob(fetchers::FetchJobData& job, const fetchers::Fetcher& fetcher);

}  // namespace qv::controller
