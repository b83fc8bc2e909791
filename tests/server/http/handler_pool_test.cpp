/*
 * Checks HandlerPool's queueing. Tasks beyond the thread cap wait in submission order and have run
 * when destruction returns. TrySubmit refuses once both the threads and the waiting places are
 * taken. Threads that idle past their time end and are replaced by new ones.
 */
#include "server/http/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

namespace qv::http::detail {
namespace {

TEST(HandlerPoolTest, TasksBeyondTheCapWaitInOrderAndTheQueueDrainsAtDestruction) {
  std::promise<void> release;
  std::vector<int> order;
  {
    HandlerPool pool(1);
    // The first task holds the only thread until release, so the next three must queue and then
    // run in submission order.
    pool.Submit([signal = release.get_future().share()] { signal.wait(); });
    for (int i = 0; i < 3; ++i) pool.Submit([&, i] { order.push_back(i); });
    // Released while the pool is still in scope, so the pool's destruction at the closing brace
    // runs the queued tasks, which the check after the block relies on.
    release.set_value();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(HandlerPoolTest, TrySubmitRefusesBeyondTheThreadsAndTheWaitingPlaces) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::vector<int> ran;
  {
    // Two threads, a 60 s idle time and one waiting place: with both threads blocked, a third task
    // queues and a fourth is refused.
    HandlerPool pool(2, std::chrono::seconds(60), 1);
    std::promise<void> first_two;
    std::atomic<int> busy{0};
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(pool.TrySubmit([&, released] {
        if (++busy == 2) first_two.set_value();
        released.wait();
      }));
    }
    // Waits until both tasks occupy a thread, so the counts below do not depend on scheduling.
    first_two.get_future().wait();
    EXPECT_TRUE(pool.TrySubmit([&] { ran.push_back(1); }));
    EXPECT_FALSE(pool.TrySubmit([&] { ran.push_back(2); }));
    release.set_value();
  }
  EXPECT_EQ(ran, std::vector<int>{1});
}

TEST(HandlerPoolTest, ThreadsEndWhenIdleAndNewOnesTakeOver) {
  // A 1 µs idle time lets threads end between rounds, so each round checks that a submitted task
  // still runs, on a new thread where needed.
  HandlerPool pool(4, std::chrono::microseconds(1));
  for (int round = 0; round < 200; ++round) {
    std::promise<int> done;
    pool.Submit([&, round] { done.set_value(round); });
    ASSERT_EQ(done.get_future().get(), round);
  }
}

}  // namespace
}  // namespace qv::http::detail
