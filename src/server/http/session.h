#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace qv::http {
struct TakenConnection;
}

namespace qv::http::detail {

class ServerCore;

// One client connection: reads requests, hands each to a handler thread, and sends what that
// handler's ResponseWriter gives it. Requests on a connection are answered one after another.
//
// Thread safety: everything except the public functions below runs on the connection's strand.
// The public functions may be called from any thread; they post to the strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  using WriteDone = std::function<void(boost::system::error_code)>;

  Session(boost::asio::ip::tcp::socket socket, ServerCore& core);
  ~Session();

  // Starts reading the first request (registers with the server; closes at once if it is
  // shutting down).
  void Start();
  // Closes the connection if it waits for a request that has not begun (shutdown).
  void CloseIfIdle();
  // Marks an idle connection to be closed and closes it as CloseIfIdle does: true when it was
  // idle and not marked before. For making room when connections are at their cap.
  bool CloseForRoom();
  // Closes the connection whatever it is doing (shutdown past its time limit).
  void ForceClose();

  // Writes `buffers` under the write deadline and then calls `done` on the strand; the buffers
  // must stay valid until then. A failed write closes the connection and cancels the running
  // handler's context.
  void Send(std::vector<boost::asio::const_buffer> buffers, WriteDone done);
  // The handler has returned and its response is complete (or abandoned): go on with the next
  // request, or close the connection when `keep_alive` is false.
  void EndExchange(bool keep_alive);
  // Hands the socket, the request's head and any bytes read past it to the running handler and
  // stops serving the connection; waits for the strand. Called from the handler's thread only.
  base::Result<TakenConnection> TakeConnection();
  // Whether the server is shutting down (the connection then closes after its response).
  bool ServerShuttingDown() const;

 private:
  enum class State : std::uint8_t { kIdle, kReading, kHandling, kClosed };

  void setState(State state) {
    state_ = state;
    idle_.store(state == State::kIdle, std::memory_order_relaxed);
  }

  void readRequest(bool first);
  void onIdleRead(boost::system::error_code ec, size_t bytes);
  void readHeader();
  void onHeader(boost::system::error_code ec);
  void onBody(boost::system::error_code ec);
  void dispatch(bool body_too_large);
  void answerMalformed(const char* response);
  void onExchangeEnd(bool keep_alive);
  base::Result<TakenConnection> takeOnStrand();

  // The disconnect watch: while a handler runs, what the client sends is read and set aside for
  // the next request, and a read that finds the end of the stream or a reset means the client
  // went away.
  void startWatch();
  void armWatch();
  void onWatch(boost::system::error_code ec, uint64_t generation);
  void stopWatch();

  void closeGracefully();
  void drain();
  void close();

  // Leaves the server's set of sessions when destroyed, after every other member (the socket
  // among them) is gone: the server may be destroyed as soon as its set is empty.
  struct Membership {
    ServerCore* core = nullptr;
    Session* session = nullptr;
    ~Membership();
  };

  Membership membership_;
  ServerCore& core_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  // The head of the request being handled (its body moved to the handler's Request).
  boost::beast::http::request<boost::beast::http::string_body> request_head_;
  State state_ = State::kIdle;
  // state_ == kIdle, for other threads; and whether CloseForRoom picked the connection.
  std::atomic<bool> idle_{true};
  std::atomic<bool> closing_for_room_{false};
  base::ContextPtr exchange_ctx_;
  // Client bytes the server did not read (a refused body, a malformed request): closing then
  // first reads them away for a moment, so that the answer is not lost to a connection reset.
  bool unread_input_ = false;
  bool watching_ = false;
  uint64_t watch_generation_ = 0;
  std::unique_ptr<char[]> drain_buffer_;
};

}  // namespace qv::http::detail
