/*
 * Decides when a running query must stop. The constructor fixes an absolute deadline, and Start
 * installs a SQLite progress handler only when some limit exists. Each handler call polls the
 * cancel hook, the clock and SQLite's memory counter, in that order. The first reason found is
 * latched in code_, so later polls keep returning it and NoteStepFailure never replaces it. A
 * nonzero handler return interrupts the running step, which then reaches the renderer as a failing
 * step code.
 */
#include "export/query_watch.h"

#include <algorithm>

#include "export/qv_export.h"

namespace qv::exporter::detail {
namespace {

// Longer limits are no limit in practice and would overflow the clock's arithmetic.
constexpr long long kLongestTimeoutMs = 100LL * 365 * 24 * 3600 * 1000;

}  // namespace

QueryWatch::QueryWatch(int (*should_cancel)(void*), void* user, long long timeout_ms,
                       long long memory_limit_bytes)
    : should_cancel_(should_cancel),
      user_(user),
      timeout_ms_(timeout_ms),
      memory_limit_bytes_(memory_limit_bytes),
      deadline_(timeout_ms > 0 ? std::optional(Clock::now() + std::chrono::milliseconds(std::min(
                                                                  timeout_ms, kLongestTimeoutMs)))
                               : std::nullopt) {}

bool QueryWatch::Start(sqlite3* db) {
  // With no hook, deadline or memory limit, no handler is installed and steps pay no polling cost.
  if (should_cancel_ == nullptr && !deadline_ && memory_limit_bytes_ == 0) return true;
  if (poll()) return false;
  sqlite3_progress_handler(db,
                           memory_limit_bytes_ > 0 ? kMemoryPollInstructions : kPollInstructions,
                           &QueryWatch::onProgress, this);
  return true;
}

void QueryWatch::NoteStepFailure(int step_rc) {
  // Masking with 0xff drops the extended part of the code, so every SQLITE_NOMEM variant counts.
  if (code_ == 0 && memory_limit_bytes_ > 0 && (step_rc & 0xff) == SQLITE_NOMEM) {
    code_ = QV_ERR_MEMORY_LIMIT;
  }
}

std::string QueryWatch::Description() const {
  if (code_ == QV_ERR_DEADLINE_EXCEEDED) {
    return "query time limit of " + std::to_string(timeout_ms_) + " ms exceeded";
  }
  if (code_ == QV_ERR_MEMORY_LIMIT) {
    return "query memory limit of " + std::to_string(memory_limit_bytes_) + " bytes exceeded";
  }
  return "query cancelled";
}

int QueryWatch::onProgress(void* self) {
  return static_cast<QueryWatch*>(self)->poll() ? 1 : 0;
}

bool QueryWatch::overMemory() const {
  // sqlite3_memory_used is SQLite's process-wide total, so other connections' memory counts
  // against this limit too.
  return sqlite3_memory_used() > memory_limit_bytes_;
}

bool QueryWatch::poll() {
  if (code_ == 0) {
    if (should_cancel_ != nullptr && should_cancel_(user_) != 0) {
      code_ = QV_ERR_CANCELLED;
    } else if (deadline_ && Clock::now() >= *deadline_) {
      code_ = QV_ERR_DEADLINE_EXCEEDED;
    } else if (memory_limit_bytes_ > 0 && overMemory()) {
      code_ = QV_ERR_MEMORY_LIMIT;
    }
  }
  return code_ != 0;
}

}  // namespace qv::exporter::detail
