#include "controller/decisions.h"

#include <algorithm>
#include <chrono>

#include "base/base64.h"
#include "fetchers/kinds/catalogue.h"
#include "log/logger.h"

namespace qv::controller {

base::Result<FetcherKind> initFetcher(const config::JSONFetcher& cfg) {
  const fetchers::CatalogueFetcher* type = fetchers::FetcherForType(cfg.Type);
  if (type == nullptr) return base::Errorf("Fetcher type is not added for init: {}", cfg.Type);
  const fetchers::DataKind* kind = fetchers::FindDataKind(cfg.Type, cfg.ProviderID);
  if (kind == nullptr) {
    if (cfg.Type == config::kTypeFuturesList) {
      return base::Error("Provider is not implemented for FuturesListFetcher");
    }
    return base::Error("Provider is not implemented for this fetcher type");
  }
  return FetcherKind{type, kind->ZeroRecord};
}

base::Result<RuntimeFetchers> buildRuntimeFetchers(const base::Context& ctx,
                                                   storage::Storage& storage,
                                                   const config::JSONConfig& config) {
  auto stored = storage.ReadAllFetcherStates(ctx);
  if (!stored.ok()) {
    return base::Errorf("could not load fetcher states from DB: {}", stored.error());
  }
  RuntimeFetchers fetchers;
  for (const config::JSONFetcher& cfg : config.Fetchers) {
    std::string source_id = config::GetSourceID(cfg);
    RuntimeFetcher runtime{cfg, {}};
    if (auto it = stored->find(source_id); it != stored->end()) runtime.State = it->second;
    runtime.State.SourceID = source_id;
    fetchers.insert_or_assign(std::move(source_id), std::move(runtime));
  }
  return fetchers;
}

DependencyMap buildDependencyMap(const RuntimeFetchers& fetchers) {
  DependencyMap deps;
  for (const auto& [source_id, fetcher] : fetchers) {
    auto kind = initFetcher(fetcher.Cfg);
    if (!kind.ok()) continue;
    deps.tableProducers[kind->Record->TableName()] = source_id;
    for (const storage::SpecifierSource* input : kind->Record->Dependencies()) {
      deps.dependentsByTable[input->TableName()].push_back(source_id);
    }
  }
  log::Infof("Dependency map rebuilt.");
  return deps;
}

std::string StateHash(const config::JSONFetcher& cfg) {
  return base::Base64Encode(config::CanonicalMetadataText(cfg.Metadata));
}

namespace {

// The bar settings a configuration hash was made from, read as `cfg`'s type; nothing when the
// hash cannot be read back or is not of bars.
std::optional<config::TimeBoundMeta> barsOfHash(const config::JSONFetcher& cfg,
                                                std::string_view hash) {
  std::optional<std::string> text = base::Base64Decode(hash);
  if (!text) return std::nullopt;
  base::Result<config::FetcherMetadata> metadata =
      config::ParseMetadata(cfg.Type, cfg.ProviderID, *text);
  const config::TimeBoundMeta* bars = metadata.ok() ? config::AsTimeBoundMeta(*metadata) : nullptr;
  if (bars == nullptr) return std::nullopt;
  return *bars;
}

}  // namespace

bool ChangeRebuildsTable(const config::JSONFetcher& cfg, std::string_view stored_hash) {
  if (stored_hash == StateHash(cfg)) return false;
  const config::TimeBoundMeta* bars = config::AsTimeBoundMeta(cfg.Metadata);
  if (bars == nullptr) return true;
  std::optional<config::TimeBoundMeta> stored = barsOfHash(cfg, stored_hash);
  return !stored || stored->Interval != bars->Interval;
}

HistoryChange HistoryChangeSince(const config::JSONFetcher& cfg,
                                 std::initializer_list<std::string_view> stored_hashes) {
  HistoryChange change;
  const config::TimeBoundMeta* bars = config::AsTimeBoundMeta(cfg.Metadata);
  if (bars == nullptr) return change;
  const std::string current = StateHash(cfg);
  for (std::string_view stored_hash : stored_hashes) {
    if (stored_hash.empty() || stored_hash == current) continue;
    std::optional<config::TimeBoundMeta> stored = barsOfHash(cfg, stored_hash);
    if (!stored) continue;
    if (stored->Duration.Millis() < bars->Duration.Millis()) change.grew = true;
    if (stored->Duration.Millis() > bars->Duration.Millis()) change.shrank = true;
  }
  return change;
}

namespace {

// The runtime fetcher that produces `table`, or nullptr when no configured fetcher does.
const RuntimeFetcher* producerOf(const std::string& table, const RuntimeFetchers& fetchers,
                                 const DependencyMap& deps) {
  auto producer = deps.tableProducers.find(table);
  if (producer == deps.tableProducers.end()) return nullptr;
  auto fetcher = fetchers.find(producer->second);
  return fetcher == fetchers.end() ? nullptr : &fetcher->second;
}

}  // namespace

std::string calculateDependencyHash(const RuntimeFetcher& fetcher, const RuntimeFetchers& fetchers,
                                    const DependencyMap& deps) {
  auto kind = initFetcher(fetcher.Cfg);
  if (!kind.ok()) return {};
  std::vector<std::string> tables;
  for (const storage::SpecifierSource* input : kind->Record->Dependencies()) {
    tables.push_back(input->TableName());
  }
  std::sort(tables.begin(), tables.end());
  std::string hash;
  for (const std::string& table : tables) {
    if (const RuntimeFetcher* producer = producerOf(table, fetchers, deps)) {
      hash += producer->State.StateString;
    }
  }
  return hash;
}

bool areDependenciesReady(const storage::FetcherPersistable& kind, const RuntimeFetchers& fetchers,
                          const DependencyMap& deps) {
  for (const storage::SpecifierSource* input : kind.Dependencies()) {
    const std::string table = input->TableName();
    const RuntimeFetcher* producer = producerOf(table, fetchers, deps);
    if (producer == nullptr) {
      log::Warnf("Configuration Error: No fetcher found that produces dependency table '{}'.\n",
                 table);
      return false;
    }
    if (StateHash(producer->Cfg) != producer->State.StateString) {
      log::Debugf("Dependency {} is not ready. Postponing.\n", table);
      return false;
    }
    // A list asked to reload is distrusted until the reload succeeds, however often it fails;
    // a paused list does not reload, so its readers go on with what it holds.
    if (producer->State.ForceFullRefresh > 0 && producer->State.Paused == 0) {
      log::Debugf("Dependency {} waits for its reload. Postponing.\n", table);
      return false;
    }
  }
  return true;
}

bool RunEmptiesTable(const FetcherKind& kind, fetchers::UpdateReason reason) {
  return reason == fetchers::UpdateReason::ConfigChanged &&
         dynamic_cast<const storage::TimeBoundPersistable*>(kind.Record) != nullptr;
}

namespace {

// Whether strictly more than `fresh_for` has passed between two Unix millisecond times. Computed
// in 128 bits, so that no pair of stored times can overflow the nanosecond comparison.
bool olderThan(std::int64_t last_millis, std::int64_t now_millis,
               std::chrono::nanoseconds fresh_for) {
  const __int128 elapsed_nanos = (static_cast<__int128>(now_millis) - last_millis) * 1'000'000;
  return elapsed_nanos > fresh_for.count();
}

}  // namespace

fetchers::UpdateReason needsUpdate(const fetchers::Fetcher& type, const RuntimeFetcher& fetcher,
                                   const std::string& dependency_hash, std::int64_t now_millis) {
  using fetchers::UpdateReason;
  const storage::FetcherState& state = fetcher.State;
  if (state.Paused > 0) return UpdateReason::NoUpdateNeeded;
  if (state.ForceFullRefresh > 0) return UpdateReason::ConfigChanged;

  // The configuration the table's rows were stored under: that of a run which filled it and did
  // not succeed (cut short, cancelled or failed), else that of the last success. A rebuild
  // records its hashes only once its reset has committed, so an unfinished reset is never taken
  // for a table of the new configuration.
  const bool unfinished = !state.RunningStateHash.empty();
  const std::string& table_hash = unfinished ? state.RunningStateHash : state.StateString;
  if (table_hash.empty() || ChangeRebuildsTable(fetcher.Cfg, table_hash)) {
    return UpdateReason::ConfigChanged;
  }
  if (unfinished) return UpdateReason::ResumeInterrupted;
  if (state.StateString != StateHash(fetcher.Cfg)) return UpdateReason::SettingsChanged;
  if (state.DependencyHash != dependency_hash) return UpdateReason::DependencyUpdated;
  if (!fetcher.Cfg.ShouldKeepUpdated) return UpdateReason::NoUpdateNeeded;
  if (olderThan(state.LastUpdated, now_millis, type.EstimatedInvalidationDuration(fetcher.Cfg))) {
    return UpdateReason::DataStale;
  }
  return UpdateReason::NoUpdateNeeded;
}

}  // namespace qv::controller
