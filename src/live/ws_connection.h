#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "server/http/taken_connection.h"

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

// The server side of one WebSocket connection (RFC 6455) on Beast: text frames, no compression,
// no subprotocol, and the deadlines of ConnectionLimits. Frames go out one at a time in the order
// they were handed over, pings (every ping_period, empty payload) and the close frame included.
//
// Thread safety: every public function may be called from any thread; the work runs on the
// connection's strand and the caller waits for it (except Close). At most one Read and one
// WriteText/CloseWithFrame caller at a time.
class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  // Answers the upgrade request. On failure the client has had an HTTP error answer (when the
  // request was not a valid upgrade) and the connection is closed.
  static base::Result<std::shared_ptr<WsConnection>> Accept(http::TakenConnection taken,
                                                            const ConnectionLimits& limits);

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

  // For the constructor's use through make_shared only.
  WsConnection(boost::asio::ip::tcp::socket socket, const ConnectionLimits& limits);

 private:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  using Done = std::function<void(boost::system::error_code)>;

  struct Outgoing {
    enum class Kind { kHandshake, kText, kPing, kClose } kind;
    std::string text;
    boost::beast::websocket::close_reason reason;
    Done done;
  };

  // Strand only.
  void start();
  void enqueue(Outgoing outgoing);
  void writeNext();
  void onWritten(boost::system::error_code ec);
  void armReadDeadline();
  void armPing();
  void closeNow();
  base::Error readError(boost::system::error_code ec) const;

  // Constant after construction.
  const ConnectionLimits limits_;

  // Strand only (the Beast stream's executor).
  Stream ws_;
  boost::asio::steady_timer read_deadline_;
  boost::asio::steady_timer write_deadline_;
  boost::asio::steady_timer ping_timer_;
  boost::beast::flat_buffer read_buffer_;
  std::deque<Outgoing> outbox_;
  boost::beast::http::request<boost::beast::http::string_body> handshake_request_;
  // A timer's completion that was already queued when the timer moved is recognised as stale.
  uint64_t read_deadline_generation_ = 0;
  uint64_t write_deadline_generation_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  bool read_timed_out_ = false;
  bool write_timed_out_ = false;
};

}  // namespace qv::live
