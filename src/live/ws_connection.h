#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "live/connection_limits.h"

namespace qv::http {
class ResponseWriter;
}

namespace qv::live {

// The server side of one WebSocket connection (RFC 6455) on Beast: text frames, no compression,
// no subprotocol, and the deadlines of ConnectionLimits. Frames go out one at a time in the order
// they were handed over, pings (every ping_period, empty payload) and the close frame included.
// Beast and Asio stay inside ws_connection.cpp: this object is a handle on the connection's state,
// which lives as long as this handle or any operation still pending on the connection's strand.
//
// Thread safety: every public function may be called from any thread; the work runs on the
// connection's strand and the caller waits for it (except Close). At most one Read and one
// WriteText/CloseWithFrame caller at a time.
class WsConnection {
 public:
  // Takes the connection over from the server (ResponseWriter::TakeConnection) and answers the
  // upgrade request. Fails, with the connection closed, when the server would not hand the
  // connection over, when the client sent bytes before the handshake's answer, or when the
  // handshake fails (the client then had an HTTP error answer if the request was not a valid
  // upgrade).
  static base::Result<std::shared_ptr<WsConnection>> Accept(http::ResponseWriter& response,
                                                            const ConnectionLimits& limits);

  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // The next data message. Fails when the connection closes, a message is over the read limit
  // or the read deadline passes; the connection is then closed.
  base::Result<std::string> Read();
  // Writes one text frame and waits until it is out.
  base::Result<void> WriteText(std::string message);
  // Sends a close frame (`code` and `reason`, or an empty one when code is nullopt), waits for
  // the peer's answer within the write deadline, then closes the connection.
  void CloseWithFrame(std::optional<uint16_t> code, std::string reason);
  // Closes the connection at once; waiting calls fail. Never waits.
  void Close();

 private:
  class Session;  // ws_connection.cpp

  explicit WsConnection(std::shared_ptr<Session> session);

  // Constant after construction. Shared with the handlers pending on the strand.
  const std::shared_ptr<Session> session_;
};

}  // namespace qv::live
