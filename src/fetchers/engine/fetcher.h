#pragma once

#include <chrono>
#include <optional>

#include "base/context.h"
#include "base/wait_group.h"
#include "config/config.h"
#include "errors/custom_error.h"
#include "fetchers/engine/fetch_job.h"

namespace qv::fetchers {

// A fetcher type: one implementation per data kind, stateless, shared by every job of that kind.
class Fetcher {
 public:
  virtual ~Fetcher() = default;

  // Part of the interface; nothing in the system calls them.
  virtual std::optional<errors::CustomError> CleanData(const base::Context& ctx, storage::Storage& storage) const = 0;
  virtual std::optional<errors::CustomError> Delete(const base::Context& ctx, storage::Storage& storage) const = 0;

  // How long the fetcher's data stays fresh.
  virtual std::chrono::nanoseconds EstimatedInvalidationDuration(const config::JSONFetcher& fetcher) const = 0;

  // Runs the whole job through one engine procedure, passing `factory` and `writes` through. No
  // error means every row of the job has been queued; the caller waits on `writes` for them.
  virtual std::optional<errors::CustomError> FetchAndStore(FetchJobData& job, const GenericConsumerFactory& factory,
                                                           base::WaitGroup& writes) const = 0;
};

}  // namespace qv::fetchers
