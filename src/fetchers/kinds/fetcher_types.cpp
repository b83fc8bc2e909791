/*
 * Defines the eleven catalogue fetcher types and how each answers the engine's Fetcher calls. A
 * type holds only its name, the configuration type it serves and a freshness rule. FetchAndStore
 * looks up the data kind for the job's provider ID in the catalogue and delegates to that kind's
 * Run. EstimatedInvalidationDuration gives lists 24 hours and gives bars one bar of their
 * interval, taken from kBarDurations, but only when the metadata belongs to a kind that the
 * configuration pairs with the type.
 */
#include "fetchers/kinds/fetcher_types.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "config/config.h"
#include "fetchers/kinds/catalogue.h"

namespace qv::fetchers {
namespace {

using Freshness = CatalogueFetcher::Freshness;
using std::chrono::hours;
using std::chrono::seconds;

// The eleven fetcher types, lists first.
const std::array<CatalogueFetcher, 11>& fetcherTypes() {
  // Each type string must equal a DataKind::Type in the catalogue, or FetchAndStore finds no kind
  // for it; the types are unique, so FetcherForType's first match is the only one.
  static const std::array<CatalogueFetcher, 11> types = {{
      {"TickersFetcher", "tickerslist", Freshness::kDaily},
      {"IndicesFetcher", "indiceslist", Freshness::kDaily},
      {"ForexPairsFetcher", "forexpairs", Freshness::kDaily},
      {"CryptoPairsFetcher", "cryptopairs", Freshness::kDaily},
      {"FuturesFetcher", "futureslist", Freshness::kDaily},
      {"OptionContractsFetcher", "optionslist", Freshness::kDaily},
      {"StockBarsFetcher", "stockbars", Freshness::kByInterval},
      {"OptionBarsFetcher", "optionbars", Freshness::kByInterval},
      {"IndicesBarsFetcher", "indicesbars", Freshness::kByInterval},
      {"CryptoBarsFetcher", "cryptobars", Freshness::kByInterval},
      {"ForexBarsFetcher", "forexbars", Freshness::kByInterval},
  }};
  return types;
}

// One bar in seconds, widened to nanoseconds on return: "7Day" is 7 × 86,400 and "1Month" is a
// fixed 30 × 86,400, whatever the calendar month.
constexpr std::array<std::pair<std::string_view, seconds>, 8> kBarDurations = {{
    {"1Sec", seconds(1)},
    {"1Min", seconds(60)},
    {"5Min", seconds(300)},
    {"30Min", seconds(1'800)},
    {"1Hour", seconds(3'600)},
    {"1Day", seconds(86'400)},
    {"7Day", seconds(604'800)},
    {"1Month", seconds(2'592'000)},
}};

// Whether the metadata record is one the type reads its interval from: the kind the configuration
// pairs with the type for one of the providers that serve it ("stockbars" has one per provider).
bool isOwnMetadata(std::string_view type, const config::FetcherMetadata& metadata) {
  // Every kind sharing the type is tried, so "stockbars" accepts both the Polygon and the Alpha
  // Vantage metadata variant. Only the variant index is compared, not the content, and a kind
  // whose NewMetadataFor fails is skipped.
  for (const DataKind& kind : DataKinds()) {
    if (kind.Type != type) continue;
    base::Result<config::FetcherMetadata> own = config::NewMetadataFor(kind.Type, kind.ProviderID);
    if (own.ok() && own.value().index() == metadata.index()) return true;
  }
  return false;
}

}  // namespace

// Both are no-ops that never report an error.
std::optional<errors::CustomError> CatalogueFetcher::CleanData(const base::Context&,
                                                               storage::Storage&) const {
  return std::nullopt;
}

std::optional<errors::CustomError> CatalogueFetcher::Delete(const base::Context&,
                                                            storage::Storage&) const {
  return std::nullopt;
}

std::chrono::nanoseconds CatalogueFetcher::EstimatedInvalidationDuration(
    const config::JSONFetcher& fetcher) const {
  // Lists ignore the metadata entirely.
  if (freshness_ == Freshness::kDaily) return hours(24);
  // Metadata of another kind, or metadata without a time-bound part, gives zero, so the fetcher
  // always counts as stale and the fetch itself reports the problem.
  if (!isOwnMetadata(type_, fetcher.Metadata)) return std::chrono::nanoseconds::zero();
  const config::TimeBoundMeta* bars = config::AsTimeBoundMeta(fetcher.Metadata);
  if (bars == nullptr) return std::chrono::nanoseconds::zero();
  // For example "5Min" gives 300 seconds; an interval missing from kBarDurations gives zero.
  return BarDuration(bars->Interval).value_or(std::chrono::nanoseconds::zero());
}

std::optional<errors::CustomError> CatalogueFetcher::FetchAndStore(
    FetchJobData& job, const GenericConsumerFactory& factory, base::WaitGroup& writes) const {
  // The kind is chosen by the exact provider ID; StockBarsFetcher with "alphavantage" runs the
  // AVStockBar kind.
  const DataKind* kind = FindDataKind(type_, job.FetcherCfg.ProviderID);
  if (kind == nullptr) {
    // The message uses the provider's label when a provider is attached, and the configured ID
    // otherwise.
    const std::string provider =
        job.Provider != nullptr ? job.Provider->Label() : job.FetcherCfg.ProviderID;
    return errors::SignalError(errors::CustomErrorKind::KindUnsupportedProvider, "",
                               base::Errorf("Provider ({}) not implemented for: {}", provider,
                                            config::GetSourceID(job.FetcherCfg)));
  }
  return kind->Run(job, factory, writes);
}

std::span<const CatalogueFetcher> FetcherTypes() {
  return fetcherTypes();
}

// Linear, exact and case-sensitive.
const CatalogueFetcher* FetcherForType(std::string_view type) {
  for (const CatalogueFetcher& fetcher : fetcherTypes()) {
    if (fetcher.Type() == type) return &fetcher;
  }
  return nullptr;
}

// Exact comparison, so "1min" gives nullopt.
std::optional<std::chrono::nanoseconds> BarDuration(std::string_view resolution) {
  for (const auto& [name, length] : kBarDurations) {
    if (name == resolution) return length;
  }
  return std::nullopt;
}

}  // namespace qv::fetchers
