#include "export/query_watch.h"

#include <algorithm>

#include "export/qv_export.h"

namespace qv::exporter::detail {
namespace {

// Longer limits are no limit in practice and would overflow the clock's arithmetic.
constexpr long long kLongestTimeoutMs = 100LL * 365 * 24 * 3600 * 1000;

}  // namespace

QueryWatch::QueryWatch(int (*should_cancel)(void*), void* user, long long timeout_ms)
    : should_cancel_(should_cancel),
      user_(user),
      timeout_ms_(timeout_ms),
      deadline_(timeout_ms > 0 ? std::optional(Clock::now() + std::chrono::milliseconds(std::min(
                                                                  timeout_ms, kLongestTimeoutMs)))
                               : std::nullopt) {}

bool QueryWatch::Start(sqlite3* db) {
  if (should_cancel_ == nullptr && !deadline_) return true;
  if (poll()) return false;
  sqlite3_progress_handler(db, kPollInstructions, &QueryWatch::onProgress, this);
  return true;
}

std::string QueryWatch::Description() const {
  if (code_ == QV_ERR_DEADLINE_EXCEEDED) {
    return "query time limit of " + std::to_string(timeout_ms_) + " ms exceeded";
  }
  return "query cancelled";
}

int QueryWatch::onProgress(void* self) {
  return static_cast<QueryWatch*>(self)->poll() ? 1 : 0;
}

bool QueryWatch::poll() {
  if (code_ == 0) {
    if (should_cancel_ != nullptr && should_cancel_(user_) != 0) {
      code_ = QV_ERR_CANCELLED;
    } else if (deadline_ && Clock::now() >= *deadline_) {
      code_ = QV_ERR_DEADLINE_EXCEEDED;
    }
  }
  return code_ != 0;
}

}  // namespace qv::exporter::detail
