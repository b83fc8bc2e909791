#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "fake_provider/fake_provider.h"

namespace qv::fake {

// The faults waiting for requests, in the order they were added.
//
// Thread safety: all methods may be called from any thread.
class FaultTable {
 public:
  void Add(Fault fault);
  void Clear();
  // The first fault whose path prefixes `path`, used up by one hit: a fault with times > 0 is
  // removed after its last hit; times == 0 stays until cleared.
  std::optional<Fault> Take(std::string_view path);

 private:
  base::Mutex mu_;
  std::vector<Fault> faults_ GUARDED_BY(mu_);
};

}  // namespace qv::fake
