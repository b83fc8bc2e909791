#include "base/shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::base {
namespace {

using namespace std::chrono_literals;

// Whether a new reader gets in now; it leaves again at once.
bool ReaderEnters(SharedMutex& gate) NO_THREAD_SAFETY_ANALYSIS {
  if (!gate.try_lock_shared()) return false;
  gate.unlock_shared();
  return true;
}

TEST(SharedMutexTest, ClaimedLockRefusesNewReadersAndWaitsForTheOnesInside) {
  SharedMutex gate;
  gate.lock_shared();  // a read in progress
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    gate.lock();
    writer_in = true;
    gate.unlock();
  });
  // Readers come and go until the writer claims the lock; from then on they are refused. The
  // deadline only turns a lock that never refuses them into a failure instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    refused = !ReaderEnters(gate);
    std::this_thread::yield();
  }
  EXPECT_TRUE(refused) << "a new reader got in ahead of the waiting writer";
  EXPECT_FALSE(writer_in) << "the writer waits for the read that was already inside";
  gate.unlock_shared();
  writer.join();
  EXPECT_TRUE(writer_in);
  EXPECT_TRUE(ReaderEnters(gate)) << "readers enter again once the writer has left";
}

// Three readers keep the shared side busy without a gap: a reader leaves only while another one
// is inside, as when several clients keep polling a large table. Only a refused entry (a writer
// has claimed the lock) lets them stop overlapping. A lock that admits new readers ahead of a
// waiting writer never lets the writer in here; the deadline only turns that hang into a failure.
TEST(SharedMutexTest, WriterGetsInWhileReadersKeepReentering) {
  SharedMutex gate;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  int entries = 0;
  bool refused = false;
  bool stop = false;

  auto reader = [&] {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (stop) return;
      }
      if (!gate.try_lock_shared()) {
        {
          std::lock_guard lock(mu);
          refused = true;
        }
        cv.notify_all();
        gate.lock_shared();
      }
      {
        std::unique_lock lock(mu);
        ++inside;
        ++entries;
        cv.notify_all();
        cv.wait(lock, [&] { return inside >= 2 || refused || stop; });
        --inside;
      }
      gate.unlock_shared();
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entries >= 30; });  // the readers overlap and keep re-entering
  }

  std::promise<void> got_in;
  std::thread writer([&] {
    gate.lock();
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    gate.unlock();
    got_in.set_value();
  });
  const bool in_time = got_in.get_future().wait_for(60s) == std::future_status::ready;
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(refused) << "new readers were let in ahead of the waiting writer";
    stop = true;  // lets the readers go, so that a starved writer ends too
  }
  cv.notify_all();
  EXPECT_TRUE(in_time) << "the writer did not get in while the readers kept re-entering";
  writer.join();
  for (std::thread& r : readers) r.join();
}

}  // namespace
}  // namespace qv::base
