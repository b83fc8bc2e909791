#pragma once

#include <chrono>
#include <cstddef>

namespace qv::live {

// The limits of one GUI connection.
struct ConnectionLimits {
  // The largest message accepted from the GUI.
  std::size_t read_limit = 50'000;
  // The read deadline: set when the connection opens and pushed this far ahead by every pong.
  // Data messages do not move it, so a GUI that sends but never answers pings is still dropped.
  std::chrono::milliseconds pong_wait = std::chrono::seconds(60);
  // How often the server pings; shorter than pong_wait so that a live peer always has a pong in.
  std::chrono::milliseconds ping_period = std::chrono::seconds(54);
  // Each frame written (and the handshake's answer) must be out within this time.
  std::chrono::milliseconds write_wait = std::chrono::seconds(10);
};

}  // namespace qv::live
