/*
 * Checks that LogSender drains a line channel into JSON "logs:chunk" messages on a broadcast
 * channel. A large burst must come out split into chunks no larger than kMaxBatch, with every line
 * in its original order. A lone line must go out without waiting for more.
 */
#include "app/log_sender.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace qv::app {
namespace {

TEST(LogSenderTest, BurstArrivesInBoundedChunksInOrder) {
  constexpr int kLines = 10'000;
  // The capacity equals the line count, so every Offer succeeds with no consumer running. Closing
  // the channel afterwards lets Run return once it has drained the queue.
  base::Channel<std::string> lines(kLines);
  for (int i = 0; i < kLines; ++i) ASSERT_TRUE(lines.Offer("line " + std::to_string(i) + "\n"));
  lines.Close();

  base::Channel<std::string> broadcast(10);
  std::vector<std::string> messages;
  // Only 10 messages fit in broadcast, so the hub thread drains it while Run writes.
  std::thread hub([&] {
    while (auto m = broadcast.Receive()) messages.push_back(std::move(*m));
  });
  LogSender(lines, broadcast).Run();
  broadcast.Close();
  hub.join();

  // At least three messages shows the burst was split rather than sent as one.
  ASSERT_GE(messages.size(), 3u);
  int next = 0;
  for (const auto& m : messages) {
    auto envelope = nlohmann::json::parse(m);
    EXPECT_EQ(envelope["type"], "logs:chunk");
    const auto& chunk = envelope["payload"]["lines"];
    EXPECT_LE(chunk.size(), LogSender::kMaxBatch);
    for (const auto& line : chunk) EXPECT_EQ(line, "line " + std::to_string(next++) + "\n");
  }
  EXPECT_EQ(next, kLines);
}

TEST(LogSenderTest, SingleLineIsForwardedAtOnce) {
  base::Channel<std::string> lines(4096);
  base::Channel<std::string> broadcast(10);
  std::thread sender([&] { LogSender(lines, broadcast).Run(); });
  ASSERT_TRUE(lines.Offer("hello\n"));
  // The line channel is still open when the reply arrives, so the line went out without waiting
  // for a batch to fill or for a close.
  auto message = broadcast.Receive();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(*message, "{\"type\":\"logs:chunk\",\"payload\":{\"lines\":[\"hello\\n\"]}}");
  lines.Close();
  sender.join();
}

}  // namespace
}  // namespace qv::app
