/*
 * Tests the bounded Channel and WaitGroup. It covers non-blocking Offer and TryReceive, blocking
 * Send and Receive and their context forms, Close, zero-capacity hand-off, a Waker shared by two
 * channels, and many threads at once. Plain Receive returns an optional that is empty once the
 * channel is closed and drained. Send and the context forms return results whose errors carry
 * kClosed, cancellation or deadline codes.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "base/wait_group.h"

namespace qv::base {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, OfferRespectsCapacityAndOrderIsFifo) {
  Channel<int> ch(3);
  EXPECT_TRUE(ch.Offer(1));
  EXPECT_TRUE(ch.Offer(2));
  EXPECT_TRUE(ch.Offer(3));
  // Offer never blocks: on a full channel it returns false and the value is not queued.
  EXPECT_FALSE(ch.Offer(4));
  EXPECT_EQ(ch.Size(), 3u);
  EXPECT_EQ(ch.Receive(), 1);
  // One Receive freed a slot, so Offer succeeds again and 5 queues behind 2 and 3.
  EXPECT_TRUE(ch.Offer(5));
  EXPECT_EQ(ch.TryReceive(), 2);
  EXPECT_EQ(ch.Receive(), 3);
  EXPECT_EQ(ch.Receive(), 5);
  EXPECT_FALSE(ch.TryReceive().has_value());
}

TEST(ChannelTest, CloseRefusesSendsButDrainsQueuedValues) {
  Channel<int> ch(2);
  ASSERT_TRUE(ch.Send(7).ok());
  ch.Close();
  // A second Close changes nothing.
  ch.Close();
  EXPECT_FALSE(ch.Offer(8));
  auto sent = ch.Send(9);
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(sent.error().Is(ErrorCode::kClosed));
  EXPECT_EQ(ch.Receive(), 7);
  // Once the channel is drained, plain Receive returns empty, while the context form returns a
  // kClosed error.
  EXPECT_FALSE(ch.Receive().has_value());
  auto ctx = Context::WithCancel(Context::Background());
  auto received = ch.Receive(*ctx);
  ASSERT_FALSE(received.ok());
  EXPECT_TRUE(received.error().Is(ErrorCode::kClosed));
}

TEST(ChannelTest, FullChannelBlocksSenderUntilRoomOrClose) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1).ok());
  // The channel of capacity 1 is full, so this Send waits until the main thread's first Receive.
  std::thread sender([&] { EXPECT_TRUE(ch.Send(2).ok()); });  // waits for room
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  sender.join();

  // A sender waiting on a full channel is released by Close with an error, whether it began
  // waiting before or after the close.
  ASSERT_TRUE(ch.Send(3).ok());
  std::thread blocked([&] {
    auto sent = ch.Send(4);
    ASSERT_FALSE(sent.ok());
    EXPECT_TRUE(sent.error().Is(ErrorCode::kClosed));
  });
  // Close may run before or after the thread starts waiting. Either way its Send fails with
  // kClosed, and the queued 3 is kept.
  ch.Close();
  blocked.join();
  EXPECT_EQ(ch.Receive(), 3);
  EXPECT_FALSE(ch.Receive().has_value());
}

TEST(ChannelTest, BlockedSendAndReceiveEndWithTheContext) {
  Channel<int> full(1);
  ASSERT_TRUE(full.Send(1).ok());
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] { ctx->Cancel(); });
  // This Send waits on the full channel until the other thread cancels. The refused value is never
  // queued, so the size stays 1.
  auto sent = full.Send(2, *ctx);
  canceller.join();
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(sent.error().IsCancellation());
  EXPECT_EQ(full.Size(), 1u);

  Channel<int> empty(1);
  auto timed = Context::WithTimeout(Context::Background(), 20ms);
  // The receive waits out the 20ms and reports kDeadlineExceeded rather than kClosed.
  auto received = empty.Receive(*timed);
  ASSERT_FALSE(received.ok());
  EXPECT_TRUE(received.error().Is(ErrorCode::kDeadlineExceeded));
}

TEST(ChannelTest, HandOffChannelNeedsAWaitingReceiver) {
  Channel<int> ch(0);
  // Capacity 0 holds nothing, so Offer succeeds only when a receiver is waiting.
  EXPECT_FALSE(ch.Offer(1));  // nobody waiting
  std::thread receiver([&] { EXPECT_EQ(ch.Receive(), 42); });
  // Send returns once the receiver has taken the value, leaving nothing queued.
  ASSERT_TRUE(ch.Send(42).ok());
  receiver.join();
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(ChannelTest, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 5000;
  Channel<int> ch(10);
  std::vector<std::vector<int>> received(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      while (auto v = ch.Receive()) received[c].push_back(*v);
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.Send(p * kPerProducer + i).ok());
    });
  }
  for (auto& t : producers) t.join();
  // Closing only after every producer has joined means no Send meets a closed channel, and each
  // consumer ends once the channel is drained.
  ch.Close();
  for (auto& t : consumers) t.join();

  std::vector<int> all;
  for (const auto& r : received) {
    // Each consumer sees every producer's values in the order they were sent.
    std::vector<int> last(kProducers, -1);
    for (int v : r) {
      // A value's producer is v / kPerProducer, so 7003 is producer 1's value 2003, and each
      // producer's values must rise.
      EXPECT_GT(v, last[v / kPerProducer]);
      last[v / kPerProducer] = v;
    }
    all.insert(all.end(), r.begin(), r.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kProducers * kPerProducer));
  // After sorting, every value from 0 to 19999 must appear exactly once, with none lost and none
  // duplicated.
  for (int i = 0; i < kProducers * kPerProducer; ++i) ASSERT_EQ(all[i], i);
}

// One thread waits on two channels through one waker: a value on either ends the wait, and a
// hand-off sender gives its value over without a receiver blocked in Receive.
TEST(ChannelTest, WakerWakesTheThreadThatWatchesSeveralChannels) {
  Waker waker;
  Channel<int> buffered(2);
  Channel<int> handoff(0);
  buffered.SetWaker(&waker);
  handoff.SetWaker(&waker);

  std::thread sender([&] {
    ASSERT_TRUE(handoff.Send(1).ok());
    ASSERT_TRUE(buffered.Send(2).ok());
  });
  std::vector<int> received;
  while (received.size() < 2) {
    // The generation is read before polling, so a value that arrives after a poll bumps it and
    // WaitUntil returns at once instead of missing the wake.
    const std::uint64_t seen = waker.Generation();
    if (auto v = handoff.TryReceive()) received.push_back(*v);
    if (auto v = buffered.TryReceive()) received.push_back(*v);
    if (received.size() < 2) waker.WaitUntil(seen, Waker::Clock::now() + 30s);
  }
  sender.join();
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, (std::vector<int>{1, 2}));
  // A hand-off channel holds one value for its watcher, no more.
  EXPECT_TRUE(handoff.Offer(3));
  EXPECT_FALSE(handoff.Offer(4));
  buffered.SetWaker(nullptr);
  handoff.SetWaker(nullptr);
}

TEST(WaitGroupTest, WaitReturnsWhenEveryTaskIsDone) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // Add runs before each thread starts, so Wait cannot see zero while tasks are still pending.
    wg.Add();
    threads.emplace_back([&] {
      done++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 6);
  for (auto& t : threads) t.join();
  // The counter is already zero here, so this second Wait returns at once.
  wg.Wait();  // zero: returns at once
}

}  // namespace
}  // namespace qv::base
