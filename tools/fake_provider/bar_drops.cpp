/*
 * Keeps a mutex-guarded list of dropped spans. Add appends, Clear empties it, and SpansOf copies
 * out, in insertion order, the spans tagged with the asked ticker or with the empty every-ticker
 * tag.
 */
#include "fake_provider/bar_drops.h"

#include <utility>

namespace qv::fake {

void BarDrops::Add(std::string ticker, DroppedSpan span) {
  base::MutexLock lock(mu_);
  entries_.push_back({std::move(ticker), span});
}

void BarDrops::Clear() {
  base::MutexLock lock(mu_);
  entries_.clear();
}

std::vector<DroppedSpan> BarDrops::SpansOf(std::string_view ticker) const {
  base::MutexLock lock(mu_);
  std::vector<DroppedSpan> spans;
  for (const Entry& entry : entries_) {
    if (entry.ticker.empty() || entry.ticker == ticker) spans.push_back(entry.span);
  }
  return spans;
}

}  // namespace qv::fake
