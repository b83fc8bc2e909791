#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "base/waker.h"
#include "live/client.h"

namespace qv::live {

// Fans finished messages out to the connected GUI client. At most one client is kept: a newly
// registered one displaces the others, which are told "new connection" (close 1000) by their
// writers. A client whose queue is full when a message arrives is dropped rather than waited for,
// so producers on Broadcast are never slowed by a slow GUI.
//
// Thread safety: Run on one thread of its own; Broadcast, Register, Unregister and Stop from any
// thread. The client set belongs to the Run thread alone, and only that thread closes a client's
// queue.
class Hub {
 public:
  static constexpr std::size_t kBroadcastCapacity = 10;

  Hub();
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Finished messages for every client; producers put them here, waiting while it is full.
  base::Channel<std::string> Broadcast{kBroadcastCapacity};

  // The hub loop: returns after Stop (the service never stops it), having closed the queue of
  // every client it still had.
  void Run();
  // Ends Run; later registrations fail.
  void Stop();

  // Hands a new client to the loop. Fails once the hub is stopped (the client is then never
  // served).
  base::Result<void> Register(std::shared_ptr<Client> client);
  // Hands over a client whose connection ended; a client already removed is ignored.
  base::Result<void> Unregister(std::shared_ptr<Client> client);

 private:
  // Registrations and removals travel on one hand-off, so a connection's unregister is never
  // handled before its register.
  struct Membership {
    std::shared_ptr<Client> client;
    bool joins = false;
  };

  void handle(Membership membership);
  void fanOut(const std::string& message);
  static void remove(Client& client);

  // Declared before the channels that notify it, so that it outlives them.
  base::Waker waker_;
  base::Channel<Membership> membership_{0};
  std::atomic<bool> stopping_{false};

  // Run thread only.
  std::vector<std::shared_ptr<Client>> clients_;
};

}  // namespace qv::live
