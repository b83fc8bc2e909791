#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "config/fetcher_category.h"

// Process-wide counters for the service's monitoring. Every counter is an atomic in a node that
// lives as long as the process: updating one takes no lock and never waits, so the hot paths
// (the writer, the request layer) count as they go, and a scrape reads them without stopping
// anything.
namespace qv::metrics {

// What one fetcher (by source ID) has done since the process started.
struct FetcherCounters {
  explicit FetcherCounters(std::string_view id) : source_id(id) {}
  const std::string source_id;
  std::atomic<std::int64_t> rows_written{0};  // rows handed to the database, staging included
  std::atomic<std::int64_t> jobs_started{0};
  std::atomic<std::int64_t> jobs_succeeded{0};
  std::atomic<std::int64_t> jobs_failed{0};
  std::atomic<std::int64_t> jobs_cancelled{0};
  FetcherCounters* next = nullptr;
};

// The requests of one provider's rate-limit lane since the process started.
struct LaneCounters {
  LaneCounters(std::string_view provider_id, config::FetcherCategory category)
      : provider(provider_id), lane(category) {}
  const std::string provider;  // the provider ID: "polygon", "alphavantage"
  const config::FetcherCategory lane;
  std::atomic<std::int64_t> requests{0};            // sent to the provider
  std::atomic<std::int64_t> rate_limited{0};        // answered 429 or with a rate-limit notice
  std::atomic<std::int64_t> retries{0};             // answers that made the request layer retry
  std::atomic<std::int64_t> transient_failures{0};  // gateway statuses and network failures
  std::atomic<std::int64_t> spacing_ns{0};          // the lane's current spacing; 0 if unknown
  LaneCounters* next = nullptr;
};

FetcherCounters& Fetcher(std::string_view source_id);
LaneCounters& Lane(std::string_view provider_id, config::FetcherCategory category);

void ForEachLane(const std::function<void(const LaneCounters&)>& visit);

}  // namespace qv::metrics
