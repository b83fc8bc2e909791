// Pause/resume and reload of one fetcher, requested from HTTP threads. Both are kept in the
// fetcher's "_fetcher_state" row so that they survive a restart.

#include "base/text.h"
#include "controller/controller.h"
#include "log/logger.h"

namespace qv::controller {
namespace {

base::Error unknownFetcher(const std::string& source_id) {
  return base::Error("unknown fetcher " + base::Quote(source_id));
}

}  // namespace

base::Result<bool> Controller::TogglePauseFetcher(const std::string& source_id) {
  base::MutexLock lock(mu_);
  auto found = fetchers_.find(source_id);
  if (found == fetchers_.end()) return unknownFetcher(source_id);
  storage::FetcherState& state = found->second.State;

  // A failed write leaves the new flag in memory: the service behaves as asked until a restart.
  if (state.Paused != 0) {
    state.Paused = 0;
    if (base::Result<void> written = writeState(state); !written.ok())
      return base::Errorf("persist resume: {}", written.error());
    runtime_phase_.erase(source_id);
  } else {
    state.Paused = 1;
    if (base::Result<void> written = writeState(state); !written.ok())
      return base::Errorf("persist paused: {}", written.error());
    runtime_phase_[source_id] = std::string(fetchers::kPhasePaused);
    if (auto running = running_.find(source_id); running != running_.end()) {
      log::Stepf("[PAUSE] cancel running {}", source_id);
      running->second.ctx->Cancel();
    }
  }
  broadcastRuntime();
  return state.Paused != 0;
}

base::Result<void> Controller::RequestReloadFetcher(const std::string& source_id) {
  base::MutexLock lock(mu_);
  auto found = fetchers_.find(source_id);
  if (found == fetchers_.end()) return unknownFetcher(source_id);
  storage::FetcherState& state = found->second.State;

  // A reload is a fresh start: earlier failures no longer hold the fetcher back.
  retries_.erase(source_id);
  state.ForceFullRefresh = 1;
  if (base::Result<void> written = writeState(state); !written.ok())
    return base::Errorf("persist reload flag: {}", written.error());
  if (auto running = running_.find(source_id); running != running_.end()) {
    log::Stepf("[RELOAD] cancel {}", source_id);
    running->second.ctx->Cancel();
  }
  return {};
}

}  // namespace qv::controller
