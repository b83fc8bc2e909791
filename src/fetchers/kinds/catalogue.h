#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/wait_group.h"
#include "errors/custom_error.h"
#include "fetchers/engine/fetch_job.h"
#include "storage/persistable.h"

namespace qv::fetchers {

// How a kind's table is brought up to date.
enum class UpdateStrategy {
  kSnapshot,   // the whole list is fetched again and swapped in (or refilled)
  kTimeBound,  // one job per specifier fills the series forward from its last stored row
};

// One data kind: a configured ("type", "provider_id") pair, the fetcher type and record that serve
// it, and the engine procedure that runs one job of it.
struct DataKind {
  std::string_view Type;         // the configuration's "type"
  std::string_view ProviderID;   // the configuration's "provider_id"
  std::string_view FetcherType;  // the name of the fetcher type serving it ("TickersFetcher")
  std::string_view RecordType;   // the name of its record ("PolygonTicker")
  UpdateStrategy Strategy;
  // A zero record of the kind (static storage duration): table, columns, category, dependencies.
  // Snapshot kinds' records are SpecifierSources, time-bound kinds' TimeBoundPersistables.
  const storage::FetcherPersistable* ZeroRecord;
  // Runs the kind's engine procedure with its fetch function, passing the factory and the wait
  // group through; no error means every row of the job has been queued.
  std::optional<errors::CustomError> (*Run)(FetchJobData& job,
                                            const GenericConsumerFactory& factory,
                                            base::WaitGroup& writes);
};

// The thirteen kinds, in a fixed order: the six lists, then the bars (Polygon before Alpha
// Vantage within a type). Constant; safe to read from any thread.
std::span<const DataKind> DataKinds();

// The kind of a ("type", "provider_id") pair, compared exactly; nullptr when no kind serves it.
const DataKind* FindDataKind(std::string_view type, std::string_view provider_id);

}  // namespace qv::fetchers
