#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qv::testing {

// A WebSocket client over loopback with Beast's client side (behind a pimpl), blocking. Pings are answered while
// the client reads (as Beast does), so a client that stops reading stops answering them.
class WsClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Connects to ws://127.0.0.1:<port><target>. `headers` are added to the upgrade request; a
  // "Host" among them replaces the default one.
  static base::Result<std::unique_ptr<WsClient>> Connect(uint16_t port, const Headers& headers = {},
                                                         std::string_view target = "/ws");

  // The next message; an error once the connection has ended ("closed 1000: new connection"
  // after a close frame, Beast's error text otherwise).
  base::Result<std::string> Read();
  base::Result<void> Write(std::string_view text);
  // Ping frames seen so far (while reading).
  int PingsSeen() const { return pings_; }

  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

 private:
  // Beast's stream, kept out of this header.
  struct Stream;
  std::unique_ptr<Stream> stream_;
  int pings_ = 0;
};

}  // namespace qv::testing
