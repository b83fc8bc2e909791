#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace qv::fake {

// A stretch of bars left out of the fake's series: the bars whose window starts in
// [from_ms, to_ms).
struct DroppedSpan {
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
};

// The holes tests have punched into the synthetic series (the drop_bars fault), per ticker or for
// every ticker. The answers built from a series skip its dropped bars as if they had never
// traded, so paging and counts stay consistent.
//
// Thread safety: all methods may be called from any thread.
class BarDrops {
 public:
  // `ticker` empty: every ticker.
  void Add(std::string ticker, DroppedSpan span);
  void Clear();
  // The spans that apply to `ticker`, in the order they were added.
  std::vector<DroppedSpan> SpansOf(std::string_view ticker) const;

 private:
  struct Entry {
    std::string ticker;
    DroppedSpan span;
  };
  mutable base::Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace qv::fake
