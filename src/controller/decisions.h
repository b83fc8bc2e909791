#pragma once

// Whether and why a fetcher runs: its data kind, its configuration and dependency hashes, the
// tables it produces and reads, and the update decision. Every function here is pure over its
// arguments (beyond logging); the controller's loop owns the data they read.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "controller/runtime_fetcher.h"
#include "fetchers/engine/fetcher.h"
#include "fetchers/engine/update_reason.h"
#include "fetchers/kinds/fetcher_types.h"
#include "storage/persistable.h"
#include "storage/storage.h"

namespace qv::controller {

// The fetcher type serving a configuration and a zero record of its data kind (both of static
// storage duration).
struct FetcherKind {
  const fetchers::CatalogueFetcher* Fetcher;
  const storage::FetcherPersistable* Record;
};

// The kind of a fetcher's ("type", "provider_id") pair. Errors (fatal to the caller):
// "Fetcher type is not added for init: <type>" for a type outside the known set;
// "Provider is not implemented for this fetcher type" for a known type the provider does not
// serve ("Provider is not implemented for FuturesListFetcher" for "futureslist").
base::Result<FetcherKind> initFetcher(const config::JSONFetcher& cfg);

// One runtime fetcher per configured fetcher, in file order (a later fetcher with the same source
// ID replaces an earlier one), each with its stored state or an empty one, its SourceID set.
// Error: "could not load fetcher states from DB: <cause>".
base::Result<RuntimeFetchers> buildRuntimeFetchers(const base::Context& ctx,
                                                   storage::Storage& storage,
                                                   const config::JSONConfig& config);

// Who writes and who reads each table.
struct DependencyMap {
  std::map<std::string, std::string> tableProducers;  // table → producer's source ID
  // table → readers' source IDs, in the order they were found
  std::map<std::string, std::vector<std::string>> dependentsByTable;
};

// The producers and readers of every table of the runtime fetchers' kinds. Fetchers without a
// kind are left out. Logs "Dependency map rebuilt.".
DependencyMap buildDependencyMap(const RuntimeFetchers& fetchers);

// The configuration hash of a fetcher: its canonical metadata text in standard Base64 with
// padding. "indexes" and "should_keep_updated" take no part.
std::string StateHash(const config::JSONFetcher& cfg);

// The StateString of every configured producer of the fetcher's input tables, concatenated in
// byte order of the table names; empty for a fetcher without inputs.
std::string calculateDependencyHash(const RuntimeFetcher& fetcher, const RuntimeFetchers& fetchers,
                                    const DependencyMap& deps);

// Whether every input table of `kind` has a producer that has succeeded with the configuration it
// has now and has no reload pending (unless it is paused). Logs a warning for a table without
// producer and a debug line for one not yet ready.
bool areDependenciesReady(const storage::FetcherPersistable& kind, const RuntimeFetchers& fetchers,
                          const DependencyMap& deps);

// Whether a table filled under the configuration hash `stored_hash` must be rebuilt to serve
// `cfg`: whether the change alters what a stored row means. This is the one rule that decides it.
//   Bars: a change of "interval" rebuilds (their provider and kind are the fetcher's identity).
//         A longer or shorter "duration", another input list and any other setting are applied
//         to the stored bars instead (SettingsChanged, DependencyUpdated).
//   Lists: any change of their metadata; every run replaces a list whole by a swap anyway.
// A hash that cannot be read back rebuilds.
bool ChangeRebuildsTable(const config::JSONFetcher& cfg, std::string_view stored_hash);

// How a bars fetcher's history window compares with the windows of the configuration hashes its
// stored rows were fetched under (the last success, a run that did not finish; empty ones are
// skipped): `grew` when one was shorter, `shrank` when one was longer. Both false for other kinds.
struct HistoryChange {
  bool grew = false;
  bool shrank = false;
};
HistoryChange HistoryChangeSince(const config::JSONFetcher& cfg,
                                 std::initializer_list<std::string_view> stored_hashes);

// Whether a run for `reason` empties the table before it fills it: a rebuild of a time series
// does; a list is replaced by a swap and never emptied, and every other run continues the table.
bool RunEmptiesTable(const FetcherKind& kind, fetchers::UpdateReason reason);

// Why the fetcher should run now, or NoUpdateNeeded. `dependency_hash` is the fetcher's current
// calculateDependencyHash; `now_millis` the current Unix time in milliseconds.
fetchers::UpdateReason needsUpdate(const fetchers::Fetcher& type, const RuntimeFetcher& fetcher,
                                   const std::string& dependency_hash, std::int64_t now_millis);

}  // namespace qv::controller
