// Taking in a new configuration while jobs keep running: cancelling the jobs whose plan no longer
// holds, purging the data of removed fetchers, rebuilding the fetcher tables and checks, bringing
// indexes in line, saving the file and renewing the provider objects.

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "base/text.h"
#include "controller/controller.h"
#include "log/logger.h"

namespace qv::controller {
namespace {

// What a configuration will run: each fetcher's configuration hash and the producer of each
// table. A later fetcher with the same source ID replaces an earlier one, as in the runtime
// fetchers.
struct PlannedFetchers {
  std::map<std::string, const config::JSONFetcher*> byID;
  std::map<std::string, std::string> stateHash;  // source ID → StateHash
  std::map<std::string, std::string> producer;   // table → source ID

  explicit PlannedFetchers(const config::JSONConfig& config) {
    for (const config::JSONFetcher& fetcher : config.Fetchers) {
      const std::string id = config::GetSourceID(fetcher);
      byID[id] = &fetcher;
      stateHash[id] = StateHash(fetcher);
      if (base::Result<FetcherKind> kind = initFetcher(fetcher); kind.ok())
        producer[kind->Record->TableName()] = id;
    }
  }

  // The dependency hash a run of `cfg` would start with once its inputs are produced under this
  // configuration; an input nobody produces marks its place with "|MISSING-DEP:<table>|".
  std::string DependencyHash(const config::JSONFetcher& cfg) const {
    base::Result<FetcherKind> kind = initFetcher(cfg);
    if (!kind.ok()) return {};
    std::vector<std::string> tables;
    for (const storage::SpecifierSource* input : kind->Record->Dependencies())
      tables.push_back(input->TableName());
    std::sort(tables.begin(), tables.end());
    std::string hash;
    for (const std::string& table : tables) {
      if (auto found = producer.find(table); found != producer.end()) {
        hash += stateHash.at(found->second);
      } else {
        hash += "|MISSING-DEP:" + table + "|";
      }
    }
    return hash;
  }
};

}  // namespace

base::Result<void> Controller::checkImplemented(const config::JSONConfig& config) const {
  for (const config::JSONProvider& entry : config.Providers) {
    if (entry.ID != providers::kPolygonProviderID && entry.ID != providers::kAlphaVantageProviderID)
      return base::Errorf("Has not implemented provider to init: {}", entry.ID);
  }
  for (const config::JSONFetcher& fetcher : config.Fetchers) {
    if (base::Result<FetcherKind> kind = initFetcher(fetcher); !kind.ok()) return kind.error();
  }
  return {};
}

std::optional<std::vector<Controller::IndexTarget>> Controller::applyConfig(
    config::JSONConfig config) {
  log::Stepf("[CFG] received new config (fetchers={}). Rebuilding…", config.Fetchers.size());
  // A configuration that cannot run is refused whole, before any job is touched.
  if (base::Result<void> implemented = checkImplemented(config); !implemented.ok()) {
    log::Errf("[CFG] rejected, the configuration in force stays: {}", implemented.error());
    return std::nullopt;
  }
  cancelInvalidRunningFetchers(config);
  purgeRemovedFetchers(config);

  config_ = std::move(config);
  if (base::Result<log::Level> level = log::GetLogLevelFromString(config_.LogLevel); level.ok()) {
    // Still filtered by the old level.
    log::Infof("Did update log level: {}", *level);
    log::SetLevel(*level);
  }

  base::Result<RuntimeFetchers> fetchers = buildRuntimeFetchers(*main_ctx_, storage_, config_);
  if (!fetchers.ok()) {
    log::Errf("Could not rebuild runtime fetchers: {}", fetchers.error());
    return std::nullopt;
  }
  // A fetcher whose configuration changed starts afresh, without waiting out earlier failures.
  for (const auto& [source_id, fetcher] : *fetchers) {
    auto old = fetchers_.find(source_id);
    if (old == fetchers_.end() || !(old->second.Cfg == fetcher.Cfg)) retries_.erase(source_id);
  }
  fetchers_ = std::move(fetchers).value();
  publishDirectory();
  rebuildChecks();

  // Each waiting request saves whatever is in force when it is handled, so a full queue is
  // enough.
  (void)DumpJSONChan.Offer(SaveRequest{});
  updateProviders();
  reported_without_provider_.clear();
  return indexTargets();
}

void Controller::cancelInvalidRunningFetchers(const config::JSONConfig& config) {
  const PlannedFetchers planned(config);
  for (auto& [source_id, job] : running_) {
    auto current = fetchers_.find(source_id);
    if (current == fetchers_.end()) {
      log::Stepf("[CFG] {} missing in current runtime → cancel", source_id);
      job.ctx->Cancel();
      continue;
    }
    auto next = planned.byID.find(source_id);
    if (next == planned.byID.end()) {
      log::Stepf("[CFG] {} removed from config → cancel", source_id);
      job.ctx->Cancel();
      continue;
    }
    if (job.state_hash != planned.stateHash.at(source_id)) {
      log::Stepf("[CFG] own plan changed → cancel {}", source_id);
      job.ctx->Cancel();
      continue;
    }
    if (job.dependency_hash != planned.DependencyHash(*next->second)) {
      log::Stepf("[CFG] dependency plan changed → cancel {}", source_id);
      job.ctx->Cancel();
    }
  }
}

// A removed fetcher's tables and state row go at once when it is idle, or once its cancelled job
// has reported its end, so that no late write recreates what was dropped.
void Controller::purgeRemovedFetchers(const config::JSONConfig& config) {
  for (const auto& [source_id, fetcher] : fetchers_) {
    if (config::GetFetcherBySourceID(config, source_id).ok()) continue;
    retries_.erase(source_id);
    base::Result<FetcherKind> kind = initFetcher(fetcher.Cfg);
    if (!kind.ok()) continue;  // never taken in
    const std::string table = kind->Record->TableName();
    if (auto running = running_.find(source_id); running != running_.end()) {
      reaper_.RequestDeferredPurge(source_id, table,
                                   [ctx = running->second.ctx] { ctx->Cancel(); });
    } else {
      runtime_phase_.erase(source_id);
      reaper_.PurgeNow(*main_ctx_, source_id, table);
    }
  }
}

// A provider object lives while the configuration names its identifier. One whose key or plan
// changed is replaced: jobs started from now on use the new object, running jobs finish with the
// one they hold, and the provider's fetchers stop waiting out failures the old key may have
// caused.
void Controller::updateProviders() {
  std::set<std::string> renewed;
  for (const config::JSONProvider& entry : config_.Providers) {
    auto made = provider_entries_.find(entry.ID);
    if (made == provider_entries_.end() || made->second == entry) continue;
    if (renewed.contains(entry.ID)) continue;  // a repeated entry: the first one counts
    providers_.erase(entry.ID);
    provider_entries_.erase(made);
    renewed.insert(entry.ID);
  }
  (void)addActiveProviders(config_);  // every identifier was checked on arrival
  const auto unnamed = [this](const std::string& id) {
    return std::none_of(config_.Providers.begin(), config_.Providers.end(),
                        [&id](const config::JSONProvider& p) { return p.ID == id; });
  };
  std::erase_if(providers_, [&](const auto& entry) { return unnamed(entry.first); });
  std::erase_if(provider_entries_, [&](const auto& entry) { return unnamed(entry.first); });
  for (const std::string& id : renewed) {
    log::Infof("[CFG] provider {} renewed with its new key or plan", id);
    for (const auto& [source_id, fetcher] : fetchers_)
      if (fetcher.Cfg.ProviderID == id) retries_.erase(source_id);
  }
}

void Controller::saveConfig() {
  config::JSONConfig current;
  {
    base::MutexLock lock(mu_);
    current = config_;
  }
  // The file keeps its previous contents; the configuration in force stays as it is.
  if (base::Result<void> saved = config::SaveJSONConfig(config_file_name_, current); !saved.ok())
    log::Errf("Could not save configuration: {}: {}", base::Quote(config_file_name_),
              saved.error());
}

}  // namespace qv::controller
