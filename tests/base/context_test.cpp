/*
 * Tests Context, a tree in which a cancel or a deadline ends a context and every descendant but
 * never its parent. Done and Err report that state, and SleepFor and Wait wake early when it
 * changes. OnDone callbacks run once and stop once their registration is dropped. Deadlines are
 * kept by a shared timer whose pending count detail::PendingDeadlines exposes.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/wait_group.h"

namespace qv::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesEveryDescendantButNotTheParent) {
  auto root = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithTimeout(child, 1h);
  auto sibling = Context::WithCancel(root);

  // Cancelling the child also ends the grandchild, whose hour is still pending, so its Err is
  // kCanceled rather than a deadline.
  child->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_FALSE(root->Done());
  EXPECT_FALSE(sibling->Done());
  ASSERT_TRUE(grandchild->Err().has_value());
  EXPECT_TRUE(grandchild->Err()->Is(ErrorCode::kCanceled));

  // A child of an ended context starts ended.
  auto late = Context::WithCancel(child);
  EXPECT_TRUE(late->Done());
  EXPECT_FALSE(Context::Background()->Done());
}

TEST(ContextTest, DeadlineEndsContextAndWakesSleepers) {
  auto parent = Context::WithCancel(Context::Background());
  auto ctx = Context::WithTimeout(parent, 30ms);
  auto child = Context::WithCancel(ctx);
  // The child has no deadline of its own but ends when ctx's 30ms pass. The error is
  // kDeadlineExceeded, and it also counts as a cancellation.
  auto slept = child->SleepFor(1h);
  ASSERT_FALSE(slept.ok());
  EXPECT_TRUE(slept.error().Is(ErrorCode::kDeadlineExceeded));
  EXPECT_TRUE(slept.error().IsCancellation());
  EXPECT_FALSE(parent->Done());

  // A deadline later than the parent's is capped by the parent's.
  auto capped = Context::WithTimeout(ctx, 1h);
  // ctx has already ended by now, so capped starts ended.
  EXPECT_TRUE(capped->Done());
  // A deadline already in the past ends the context at once.
  auto past = Context::WithDeadline(parent, Context::Clock::now() - 1s);
  EXPECT_TRUE(past->Done());
}

TEST(ContextTest, EarlierDeadlineFiresWhileALaterOneIsPending) {
  auto later = Context::WithTimeout(Context::Background(), std::chrono::hours(2));
  // Let the timer thread start waiting for the two-hour deadline before the short one arrives.
  std::this_thread::sleep_for(20ms);
  // The timer must wake for this earlier deadline rather than sleep on toward the two-hour one, or
  // sooner->Wait would hang.
  auto sooner = Context::WithTimeout(Context::Background(), 10ms);
  sooner->Wait();
  EXPECT_TRUE(sooner->Err()->Is(ErrorCode::kDeadlineExceeded));
  EXPECT_FALSE(later->Done());
}

// A context released long before its deadline leaves nothing behind: a service that sets a
// five-minute limit on every request would otherwise hold every request's context for five minutes.
TEST(ContextTest, AContextReleasedBeforeItsDeadlineWithdrawsIt) {
  const std::size_t before = detail::PendingDeadlines();
  {
    std::vector<ContextPtr> contexts;
    for (int i = 0; i < 1000; ++i)
      contexts.push_back(Context::WithTimeout(Context::Background(), 1h));
    contexts.push_back(Context::WithTimeout(contexts.front(), 2h));  // the parent's deadline holds
    // The 2h child adds no pending deadline because its parent's 1h comes sooner, which is why the
    // count rises by 1000 and not 1001.
    EXPECT_EQ(detail::PendingDeadlines(), before + 1000);
  }
  // Destroying the contexts at the end of the block withdraws all 1000 deadlines.
  EXPECT_EQ(detail::PendingDeadlines(), before);

  auto kept = Context::WithTimeout(Context::Background(), 1h);
  auto soon = Context::WithTimeout(Context::Background(), 20ms);
  { auto withdrawn = Context::WithTimeout(Context::Background(), 10ms); }
  soon->Wait();
  EXPECT_TRUE(soon->Err()->Is(ErrorCode::kDeadlineExceeded));
  EXPECT_FALSE(kept->Done());
  EXPECT_EQ(detail::PendingDeadlines(), before + 1);
}

TEST(ContextTest, SleepEndsEarlyOnCancelFromAnotherThread) {
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] { ctx->Cancel(); });
  auto slept = ctx->SleepFor(1h);
  canceller.join();
  ASSERT_FALSE(slept.ok());
  EXPECT_TRUE(slept.error().Is(ErrorCode::kCanceled));
  // Once the context has ended, even a zero sleep reports the cancellation.
  EXPECT_TRUE(ctx->SleepFor(0s).error().IsCancellation());
}

TEST(ContextTest, CallbacksRunOnceAndNotAfterUnregistering) {
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<int> fired{0};
  std::atomic<int> dropped{0};
  auto keep = ctx->OnDone([&] { fired++; });
  {
    // gone's registration is dropped here, so its callback never runs.
    auto gone = ctx->OnDone([&] { dropped++; });
  }
  ctx->Cancel();
  // The second Cancel runs no callback again.
  ctx->Cancel();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(dropped.load(), 0);

  // Registering on an ended context runs the callback at once.
  std::atomic<int> immediate{0};
  // Registering on an ended context runs the callback before OnDone returns.
  auto late = ctx->OnDone([&] { immediate++; });
  EXPECT_EQ(immediate.load(), 1);
}

TEST(ContextTest, ConcurrentCancelAndRegistrationAreSafe) {
  for (int round = 0; round < 50; ++round) {
    auto root = Context::WithCancel(Context::Background());
    WaitGroup wg;
    std::atomic<int> woke{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      wg.Add();
      threads.emplace_back([&] {
        auto child = Context::WithCancel(root);
        // Each thread registers on its own child before calling Done, so every callback exists
        // before the cancel starts.
        auto reg = child->OnDone([&] { woke++; });
        wg.Done();
        child->Wait();
      });
    }
    wg.Wait();
    // The root is cancelled from one more thread while the children wait, and each of the 8
    // callbacks must still fire once.
    threads.emplace_back([&] { root->Cancel(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(woke.load(), 8);
  }
}

}  // namespace
}  // namespace qv::base
