/*
 * Keeps the added faults in a mutex-guarded list; Take hands out the first fault whose path
 * prefixes the request and counts down its uses.
 */
#include "fake_provider/fault_table.h"

namespace qv::fake {

void FaultTable::Add(Fault fault) {
  base::MutexLock lock(mu_);
  faults_.push_back(std::move(fault));
}

void FaultTable::Clear() {
  base::MutexLock lock(mu_);
  faults_.clear();
}

std::optional<Fault> FaultTable::Take(std::string_view path) {
  base::MutexLock lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!path.starts_with(it->path)) continue;
    Fault hit = *it;
    // A fault with times 0 is never decremented; with times 2 it hits twice and is then erased,
    // after the hit has been copied.
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return hit;
  }
  return std::nullopt;
}

}  // namespace qv::fake
