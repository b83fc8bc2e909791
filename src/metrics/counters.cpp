/*
 * Keeps two process-wide lists of counter nodes, one keyed by fetcher source ID and one by
 * provider and category, and hands callers references into them that they update directly. Because
 * nodes are never removed, a reference stays valid for the rest of the process.
 */
#include "metrics/counters.h"

#include <memory>

#include "base/append_only_list.h"

namespace qv::metrics {
namespace {

// Never destroyed: threads may count until the very end of the process.
base::AppendOnlyList<FetcherCounters>& fetchers() {
  // Allocated with new and never deleted, so no destructor runs at exit; a function-local static
  // is initialized once even when several threads call at the same time.
  static auto* list = new base::AppendOnlyList<FetcherCounters>();
  return *list;
}

base::AppendOnlyList<LaneCounters>& lanes() {
  static auto* list = new base::AppendOnlyList<LaneCounters>();
  return *list;
}

}  // namespace

FetcherCounters& Fetcher(std::string_view source_id) {
  return fetchers().FindOrCreate(
      [&](const FetcherCounters& node) { return node.source_id == source_id; },
      [&] { return std::make_unique<FetcherCounters>(source_id); });
}

LaneCounters& Lane(std::string_view provider_id, config::FetcherCategory category) {
  return lanes().FindOrCreate(
      [&](const LaneCounters& node) {
        // A lane is identified by the pair, so one provider with two categories gets two separate
        // nodes.
        return node.lane == category && node.provider == provider_id;
      },
      [&] { return std::make_unique<LaneCounters>(provider_id, category); });
}

void ForEachLane(const std::function<void(const LaneCounters&)>& visit) {
  lanes().ForEach([&](const LaneCounters& node) { visit(node); });
}

}  // namespace qv::metrics
