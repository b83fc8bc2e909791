#pragma once

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace qv::base {

// A reader/writer lock that prefers writers. A writer that asks for the lock claims it at once
// if no other writer holds or claims it: from then on new readers wait, and the writer waits
// only for the readers already inside. So an exclusive request waits at most as long as the
// longest read in progress, however many readers keep arriving. (std::shared_mutex on glibc
// lets new readers in ahead of a waiting writer, which starves the writer under steady reads.)
// Writers that find the lock claimed wait beside new readers and get no precedence over them
// until they claim it themselves.
//
// The shared side is not re-entrant: a thread that holds it and asks for it again deadlocks as
// soon as a writer is waiting in between.
//
// Thread safety: every operation may be called from any thread. The internal mutex is held only
// to change the counts, never while a caller waits.
class CAPABILITY("shared_mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    MutexLock held(mu_);
    entry_.wait(held, [&]() NO_THREAD_SAFETY_ANALYSIS { return !writer_; });
    writer_ = true;  // claimed: readers that come now wait at the entry
    drained_.wait(held, [&]() NO_THREAD_SAFETY_ANALYSIS { return readers_ == 0; });
  }

  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    MutexLock held(mu_);
    writer_ = false;
    entry_.notify_all();
  }

  void lock_shared() ACQUIRE_SHARED() NO_THREAD_SAFETY_ANALYSIS {
    MutexLock held(mu_);
    entry_.wait(held, [&]() NO_THREAD_SAFETY_ANALYSIS { return !writer_; });
    ++readers_;
  }

  // Takes the shared side only if no writer holds or claims the lock.
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) NO_THREAD_SAFETY_ANALYSIS {
    MutexLock held(mu_);
    if (writer_) return false;
    ++readers_;
    return true;
  }

  void unlock_shared() RELEASE_SHARED() NO_THREAD_SAFETY_ANALYSIS {
    MutexLock held(mu_);
    --readers_;
    // Notified under the mutex: the woken writer may go on to destroy this lock.
    if (writer_ && readers_ == 0) drained_.notify_one();
  }

 private:
  Mutex mu_;
  CondVar entry_;    // readers and writers waiting until no writer holds or claims the lock
  CondVar drained_;  // the claiming writer, waiting for the readers inside to leave
  bool writer_ GUARDED_BY(mu_) = false;  // a writer holds or has claimed the lock
  int readers_ GUARDED_BY(mu_) = 0;      // readers inside
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace qv::base
