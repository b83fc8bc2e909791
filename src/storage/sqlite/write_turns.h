#pragma once

#include <utility>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"

namespace qv::storage {

// This process's turns at writing to the database, one at a time. SQLite lets one connection
// write at a time anyway; a writer that waits here waits for as long as the one before it needs
// (an index build, a vacuum), or until its own context ends, instead of failing once SQLite's busy
// timeout has passed. Other processes still meet the busy timeout.
//
// Thread safety: every operation may be called from any thread. A thread never takes a second
// turn while it holds one.
class WriteTurns {
 public:
  // Held for one write transaction or one vacuum; the turn passes on when it goes away.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept : turns_(std::exchange(other.turns_, nullptr)) {}
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        release();
        turns_ = std::exchange(other.turns_, nullptr);
      }
      return *this;
    }
    ~Turn() { release(); }

   private:
    friend class WriteTurns;
    explicit Turn(WriteTurns* turns) : turns_(turns) {}
    void release() {
      if (turns_ != nullptr) std::exchange(turns_, nullptr)->giveBack();
    }
    WriteTurns* turns_ = nullptr;
  };

  // Waits for the turn; fails with the context's error if it ends first.
  base::Result<Turn> Take(const base::Context& ctx) EXCLUDES(mu_);

 private:
  void giveBack() EXCLUDES(mu_);

  base::Mutex mu_;
  base::CondVar cv_;
  bool taken_ GUARDED_BY(mu_) = false;
};

}  // namespace qv::storage
