#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string_view>

#include "fetchers/engine/fetcher.h"

namespace qv::fetchers {

// One fetcher type of the catalogue ("TickersFetcher", "StockBarsFetcher", ...). It carries no
// state beyond its constant description: one instance serves every fetcher and job of its type at
// once. FetchAndStore picks the data kind by the job's provider ID and runs that kind's engine
// procedure; a provider the type does not serve fails with KindUnsupportedProvider.
class CatalogueFetcher final : public Fetcher {
 public:
  enum class Freshness {
    kDaily,       // lists: stale after 24 hours, whatever the metadata
    kByInterval,  // bars: stale after one bar of the metadata's "interval"
  };

  constexpr CatalogueFetcher(std::string_view name, std::string_view type, Freshness freshness)
      : name_(name), type_(type), freshness_(freshness) {}

  std::string_view Name() const { return name_; }
  // The configuration "type" it serves.
  std::string_view Type() const { return type_; }

  // Nothing to clean: a kind's rows are only ever replaced or extended by its updates, and a
  // removed fetcher's tables are purged by the storage layer.
  std::optional<errors::CustomError> CleanData(const base::Context& ctx,
                                               storage::Storage& storage) const override;
  std::optional<errors::CustomError> Delete(const base::Context& ctx,
                                            storage::Storage& storage) const override;

  // Lists: 24 hours. Bars: the length of one bar of the metadata's "interval" ("1Month" is 30
  // days); zero — always stale — when the metadata carries no known interval, for the fetch itself
  // then reports what is wrong.
  std::chrono::nanoseconds EstimatedInvalidationDuration(
      const config::JSONFetcher& fetcher) const override;

  std::optional<errors::CustomError> FetchAndStore(FetchJobData& job,
                                                   const GenericConsumerFactory& factory,
                                                   base::WaitGroup& writes) const override;

 private:
  std::string_view name_;
  std::string_view type_;
  Freshness freshness_;
};

// The eleven fetcher types, lists first. Constant; safe to use from any thread.
std::span<const CatalogueFetcher> FetcherTypes();

// The fetcher type serving a configuration "type" (exact comparison); nullptr for any other.
const CatalogueFetcher* FetcherForType(std::string_view type);

// One bar of a resolution name ("1Sec" ... "1Month", a month being 30 days); nullopt otherwise.
std::optional<std::chrono::nanoseconds> BarDuration(std::string_view resolution);

}  // namespace qv::fetchers
