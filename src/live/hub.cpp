/*
 * Runs the single-client broadcast loop. Each pass drains every pending registration or removal,
 * then forwards at most one broadcast message. It sleeps on the waker only when neither had work.
 * Both channels wake the same waker, so it is attached in the constructor and detached in the
 * destructor.
 */
#include "live/hub.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace qv::live {

Hub::Hub() {
  Broadcast.SetWaker(&waker_);
  membership_.SetWaker(&waker_);
}

Hub::~Hub() {
  Broadcast.SetWaker(nullptr);
  membership_.SetWaker(nullptr);
}

void Hub::Run() {
  while (!stopping_.load(std::memory_order_acquire)) {
    // Read before polling, so a send that lands after the polls but before the wait changes the
    // generation, and the wait returns at once.
    const uint64_t seen = waker_.Generation();
    bool worked = false;
    while (std::optional<Membership> membership = membership_.TryReceive()) {
      handle(std::move(*membership));
      worked = true;
    }
    // One message at a time, so that a registration that arrives meanwhile is handled first.
    if (std::optional<std::string> message = Broadcast.TryReceive()) {
      fanOut(*message);
      worked = true;
    }
    if (!worked) waker_.WaitUntil(seen, base::Waker::Clock::time_point::max());
  }
  // Registrations that came in before Stop closed the hand-off are never served.
  while (std::optional<Membership> membership = membership_.TryReceive()) {
    remove(*membership->client);
  }
  for (const auto& client : clients_) remove(*client);
  clients_.clear();
}

void Hub::Stop() {
  stopping_.store(true, std::memory_order_release);
  // Closing the hand-off makes later Register and Unregister calls fail. The notify ends a wait
  // that no message would otherwise end.
  membership_.Close();
  waker_.Notify();
}

base::Result<void> Hub::Register(std::shared_ptr<Client> client) {
  return membership_.Send({std::move(client), true});
}

base::Result<void> Hub::Unregister(std::shared_ptr<Client> client) {
  return membership_.Send({std::move(client), false});
}

void Hub::handle(Membership membership) {
  if (membership.joins) {
    for (const auto& displaced : clients_) {
      // The flag is set before the queue closes, so a writer that sees the close also sees why.
      displaced->displaced_.store(true, std::memory_order_release);
      remove(*displaced);
    }
    clients_.assign(1, std::move(membership.client));
    return;
  }
  auto found = std::find(clients_.begin(), clients_.end(), membership.client);
  if (found == clients_.end()) return;
  remove(**found);
  clients_.erase(found);
}

void Hub::fanOut(const std::string& message) {
  std::erase_if(clients_, [&](const std::shared_ptr<Client>& client) {
    // A failed offer closes and drops the client in the same pass; the message is not retried for
    // it.
    if (client->send_.Offer(message)) return false;
    remove(*client);  // too slow: it would hold every producer back
    return true;
  });
}

void Hub::remove(Client& client) {
  client.send_.Close();
}

}  // namespace qv::live
