#pragma once

#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <string>

#include "export/guarded_functions.h"

namespace qv::exporter::detail {

// Ends a running query when the caller's hook asks for it or its time limit passes. Both are
// polled from SQLite's progress handler, every kPollInstructions virtual-machine instructions,
// so a long scan or a runaway recursive query stops within microseconds while the cost per row
// stays nil. Without hook and limit nothing is installed. It also answers the guarded functions,
// which ask it during one long call. One export, one thread.
class QueryWatch final : public StopCheck {
 public:
  static constexpr int kPollInstructions = 4000;

  // Starts the clock of `timeout_ms` (0: no limit). `should_cancel` may be null.
  QueryWatch(int (*should_cancel)(void*), void* user, long long timeout_ms);
  QueryWatch(const QueryWatch&) = delete;
  QueryWatch& operator=(const QueryWatch&) = delete;

  // Polls once and, unless that ended the query already, installs the progress handler on `db`,
  // which must not outlive this watch. False when the query is ended before it starts.
  bool Start(sqlite3* db);

  // Whether the query was ended, with QV_ERR_CANCELLED or QV_ERR_DEADLINE_EXCEEDED, and the
  // description that goes with the code.
  bool Ended() const { return code_ != 0; }
  int Code() const { return code_; }
  std::string Description() const;

  bool ShouldStop() override { return poll(); }

 private:
  using Clock = std::chrono::steady_clock;

  static int onProgress(void* self);
  bool poll();

  int (*const should_cancel_)(void*);
  void* const user_;
  const long long timeout_ms_;
  const std::optional<Clock::time_point> deadline_;
  int code_ = 0;
};

}  // namespace qv::exporter::detail
