#pragma once

#include <vector>

#include "base/mutex.h"
#include "fake_provider/fake_provider.h"

namespace qv::fake {

// Every provider request received, in arrival order.
//
// Thread safety: all methods may be called from any thread.
class RequestLog {
 public:
  void Add(RecordedRequest request) {
    base::MutexLock lock(mu_);
    requests_.push_back(std::move(request));
  }
  std::vector<RecordedRequest> Snapshot() const {
    base::MutexLock lock(mu_);
    return requests_;
  }
  void Clear() {
    base::MutexLock lock(mu_);
    requests_.clear();
  }

 private:
  mutable base::Mutex mu_;
  std::vector<RecordedRequest> requests_ GUARDED_BY(mu_);
};

}  // namespace qv::fake
