#include "controller/job_runner.h"

#include <utility>

#include "base/wait_group.h"
#include "fetchers/engine/writer_consumer.h"

namespace qv::controller {

void RunJob(fetchers::FetchJobData& job, const fetchers::Fetcher& fetcher) {
  base::WaitGroup writes;
  std::optional<errors::CustomError> err =
      fetcher.FetchAndStore(job, fetchers::MakeWriterConsumerFactory(job, writes), writes);
  // The writer releases a request's wait group whether the write succeeded or not; failures reach
  // the controller on its storage error queue before this wait ends.
  writes.Wait();
  // A run whose fetch went through still fails when one of its writes did not.
  if (!err) err = fetchers::FailedWriteOf(job);

  fetchers::FetchUpdate finished;
  finished.FetcherSourceID = config::GetSourceID(job.FetcherCfg);
  finished.Type = fetchers::FetchUpdateType::FetchUpdateFinished;
  finished.StartTime = job.StartTime;
  finished.Err = std::move(err);
  // The controller drains its queue until every job has ended, so this send always completes.
  (void)job.UpdateChan->Send(std::move(finished));
}

}  // namespace qv::controller
