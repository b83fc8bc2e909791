#pragma once

#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <string>

#include "export/guarded_functions.h"

namespace qv::exporter::detail {

// Ends a running query when the caller's hook asks for it, its time limit passes or the process's
// SQLite memory passes its memory limit. All are polled from SQLite's progress handler, every
// kPollInstructions virtual-machine instructions, or every kMemoryPollInstructions when the memory
// is limited, so a long scan, a runaway recursive query or a row of huge values stops within
// microseconds while the cost per row stays small. The hook and the clock are read at every
// memory poll too: one instruction may move a value of up to 64 MiB (a sorter taking a large row
// writes it to a temporary file), so a few thousand of them can take minutes. Without hook and
// limits nothing is installed. It also answers the guarded functions, which ask it during one
// long call. One export, one thread.
class QueryWatch final : public StopCheck {
 public:
  static constexpr int kPollInstructions = 4000;
  static constexpr int kMemoryPollInstructions = 100;

  // Starts the clock of `timeout_ms` (0: no limit). `should_cancel` may be null;
  // `memory_limit_bytes` 0 is no limit.
  QueryWatch(int (*should_cancel)(void*), void* user, long long timeout_ms,
             long long memory_limit_bytes = 0);
  QueryWatch(const QueryWatch&) = delete;
  QueryWatch& operator=(const QueryWatch&) = delete;

  // Polls once and, unless that ended the query already, installs the progress handler on `db`,
  // which must not outlive this watch. False when the query is ended before it starts.
  bool Start(sqlite3* db);

  // Takes note of a step that failed for want of memory: with a memory limit, the query is then
  // ended by it.
  void NoteStepFailure(int step_rc);

  // Whether the query was ended, with QV_ERR_CANCELLED, QV_ERR_DEADLINE_EXCEEDED or
  // QV_ERR_MEMORY_LIMIT, and the description that goes with the code.
  bool Ended() const { return code_ != 0; }
  int Code() const { return code_; }
  std::string Description() const;

  bool ShouldStop() override { return poll(); }

 private:
  using Clock = std::chrono::steady_clock;

  static int onProgress(void* self);
  bool poll();
  bool overMemory() const;

  int (*const should_cancel_)(void*);
  void* const user_;
  const long long timeout_ms_;
  const long long memory_limit_bytes_;
  const std::optional<Clock::time_point> deadline_;
  int code_ = 0;
};

}  // namespace qv::exporter::detail
