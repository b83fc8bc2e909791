#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "fake_provider/http_types.h"
#include "fake_provider/stop_signal.h"

namespace qv::fake {

// The standard reason phrase of an HTTP status, or empty for a status without one here.
std::string_view ReasonPhrase(int status);

// What the connection does after an answer.
enum class AfterReply { kKeepOpen, kClose, kReset };

// Writes `reply` to the socket: whole with Content-Type and Content-Length, or broken the way
// its delivery says (a stall or a slow body waits on `stop`, so stopping the server cuts it
// short). Returns kKeepOpen only when the whole answer went out and both sides keep the
// connection alive.
AfterReply WriteReply(boost::asio::ip::tcp::socket& socket, const Reply& reply, bool keep_alive,
                      StopSignal& stop);

}  // namespace qv::fake
