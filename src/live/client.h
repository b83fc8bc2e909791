#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "base/channel.h"

namespace qv::live {

// One GUI connection as the hub sees it: the queue of finished messages waiting for the
// connection's writer. The hub is the only one that closes the queue; it does so when it removes
// the client, and the writer then ends the connection with a close frame.
//
// Thread safety: every operation may be called from any thread.
class Client {
 public:
  static constexpr std::size_t kSendCapacity = 256;

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Channel<std::string>& SendQueue() { return send_; }
  // Whether a newer connection took this one's place; set before the queue closes, so a writer
  // that sees the queue closed sees this too.
  bool Displaced() const { return displaced_.load(std::memory_order_acquire); }

 private:
  friend class Hub;

  base::Channel<std::string> send_{kSendCapacity};
  std::atomic<bool> displaced_{false};
};

}  // namespace qv::live
