#pragma once

#include <string>
#include <vector>

#include "base/channel.h"

namespace qv::app {

// Forwards console lines to GUI clients: waits for a line on `lines`, takes every further line
// already waiting (up to kMaxBatch), frames the batch as one "logs:chunk" message and puts it on
// `broadcast`, waiting while that queue is full. A single line therefore goes out at once, a burst
// as few messages. Returns when `lines` is closed and drained, or `broadcast` is closed.
class LogSender {
 public:
  static constexpr std::size_t kMaxBatch = 4096;
  static constexpr std::size_t kInitialBatchCapacity = 512;

  LogSender(base::Channel<std::string>& lines, base::Channel<std::string>& broadcast)
      : lines_(lines), broadcast_(broadcast) {}

  void Run();

 private:
  base::Channel<std::string>& lines_;
  base::Channel<std::string>& broadcast_;
};

}  // namespace qv::app
