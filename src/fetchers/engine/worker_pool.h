#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "errors/custom_error.h"
#include "log/logger.h"
#include "storage/persistable.h"

namespace qv::fetchers {

// A result the pool can inspect: GetError() gives the job's error, if any.
template <class R>
concept PoolResult = requires(const R& result) {
  { result.GetError() } -> std::convertible_to<std::optional<errors::CustomError>>;
};

template <class R>
struct PoolOutcome {
  std::vector<R> Results;  // every job's, failed ones included, in completion order; empty when
                           // Err is set
  std::optional<errors::CustomError> Err;  // the error that stopped the pool, if one did
};

// Runs `work(pool_ctx, job)` for every job on exactly `workers` threads (at least one), handing
// the jobs out in the order given. A job's error ends that job alone, unless `stops_pool(error)`
// says it dooms every job (a cancellation, a refused key): the first such error, in completion
// order, cancels the pool context (a cancellable child of `ctx`), so the jobs still running or
// waiting end at their next cancellation check; it is returned and the results are dropped.
// Every worker has ended and the pool context is cancelled before this returns. The queues hold
// all jobs and all results, so neither side ever waits for room.
//
// `work` is called from the worker threads concurrently and must be safe for that; the results
// are read only by the calling thread.
template <class Job, class Work, class StopsPool,
          class R = std::invoke_result_t<const Work&, const base::Context&, const Job&>>
requires PoolResult<R> && std::predicate<const StopsPool&, const errors::CustomError&>
    PoolOutcome<R> executeWorkerPool(const base::ContextPtr& ctx, const std::vector<Job>& jobs,
                                     int workers, const Work& work, const StopsPool& stops_pool,
                                     std::string_view label) {
  log::Debugf("[{}] workers={} jobs={}", label, workers, jobs.size());
  const base::ContextPtr pool_ctx = base::Context::WithCancel(ctx);
  base::Channel<const Job*> queue(jobs.size());
  base::Channel<R> results(jobs.size());

  std::vector<std::jthread> threads;
  threads.reserve(static_cast<std::size_t>(std::max(workers, 1)));
  for (int i = 0; i < std::max(workers, 1); ++i) {
    threads.emplace_back([&queue, &results, &work, &pool_ctx] {
      while (std::optional<const Job*> job = queue.Receive()) {
        (void)results.Send(work(*pool_ctx, **job));
      }
    });
  }
  for (const Job& job : jobs) (void)queue.Send(&job);
  queue.Close();

  PoolOutcome<R> outcome;
  outcome.Results.reserve(jobs.size());
  for (std::size_t received = 0; received < jobs.size(); ++received) {
    std::optional<R> result = results.Receive();  // never closed: one result per job arrives
    if (!outcome.Err) {
      if (std::optional<errors::CustomError> err = result->GetError(); err && stops_pool(*err)) {
        outcome.Err = std::move(err);
        pool_ctx->Cancel();
      }
    }
    outcome.Results.push_back(std::move(*result));
  }
  threads.clear();  // joins every worker
  pool_ctx->Cancel();
  if (outcome.Err) outcome.Results.clear();
  return outcome;
}

// Orders jobs by ascending FromWhen: specifiers with nothing stored (0) first, then the stalest.
// Jobs with equal FromWhen keep their relative order.
inline void SortJobsByFromWhen(std::vector<storage::TimeBoundJob>& jobs) {
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const storage::TimeBoundJob& a, const storage::TimeBoundJob& b) {
                     return a.FromWhen < b.FromWhen;
                   });
}

}  // namespace qv::fetchers
