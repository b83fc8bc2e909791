/*
 * Implements WsConnection as a thin handle over a Session that owns the Beast stream, its timers
 * and an outbox, all touched only on the stream's strand. Public calls post work to the strand and
 * block the calling thread on a promise until a completion handler reports back. Handshake, text,
 * ping and close frames all pass through one outbox, so only one write is in flight and each write
 * arms the write deadline. After the handshake, start makes pongs push the read deadline forward
 * and begins periodic pings. closeNow cancels every timer and closes the socket; deadlines, failed
 * writes, close frames and Close all reach it.
 */
#include "live/ws_connection.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <functional>
#include <future>
#include <utility>

#include "server/http/response_writer.h"
#include "server/http/taken_connection.h"

namespace qv::live {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

// Runs `start(done)` on the strand and waits until `done` is called.
template <class Start>
error_code runOnStrand(const net::any_io_executor& strand, Start start) {
  // The promise sits behind a shared_ptr because the posted lambda and the completion are copied
  // into handlers. `done` must run once, or finished.get() never returns.
  auto done = std::make_shared<std::promise<error_code>>();
  std::future<error_code> finished = done->get_future();
  net::post(strand, [start = std::move(start), done]() mutable {
    start([done](error_code ec) { done->set_value(ec); });
  });
  // Blocks the caller, so this must not be called from the strand itself: the posted work could
  // then never run.
  return finished.get();
}

}  // namespace

// The connection's state on its strand. Every pending handler holds a reference, so the state
// outlives the WsConnection handle until the strand has nothing left to run for it.
class WsConnection::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(net::ip::tcp::socket socket, const ConnectionLimits& limits);

  error_code Handshake(beast::http::request<beast::http::string_body> request);
  base::Result<std::string> Read();
  base::Result<void> WriteText(std::string message);
  void CloseWithFrame(std::optional<uint16_t> code, std::string reason);
  void Close();
  // Whether the write deadline passed; read on the caller's thread after a failed handshake,
  // once the strand has finished with the write.
  bool WriteTimedOut() const { return write_timed_out_; }

 private:
  using Stream = websocket::stream<beast::tcp_stream>;
  using Done = std::function<void(error_code)>;

  // One queued write. `text` is used only by kText and `reason` only by kClose. `done` runs once,
  // with the write's result or not_connected.
  struct Outgoing {
    enum class Kind { kHandshake, kText, kPing, kClose } kind;
    std::string text;
    websocket::close_reason reason;
    Done done;
  };

  // Strand only.
  void start();
  void enqueue(Outgoing outgoing);
  void writeNext();
  void onWritten(error_code ec);
  void armReadDeadline();
  void armPing();
  void closeNow();
  base::Error readError(error_code ec) const;

  // Constant after construction.
  const ConnectionLimits limits_;

  // Strand only (the Beast stream's executor).
  Stream ws_;
  net::steady_timer read_deadline_;
  net::steady_timer write_deadline_;
  net::steady_timer ping_timer_;
  beast::flat_buffer read_buffer_;
  // While writing_ is true, the front entry is the write in flight.
  std::deque<Outgoing> outbox_;
  beast::http::request<beast::http::string_body> handshake_request_;
  // A timer's completion that was already queued when the timer moved is recognised as stale.
  uint64_t read_deadline_generation_ = 0;
  uint64_t write_deadline_generation_ = 0;
  // True from the moment writeNext starts a write until onWritten handles its completion.
  bool writing_ = false;
  bool closed_ = false;
  // Lets readError report a deadline close instead of the socket error it caused.
  bool read_timed_out_ = false;
  bool write_timed_out_ = false;
};

base::Result<std::shared_ptr<WsConnection>> WsConnection::Accept(http::ResponseWriter& response,
                                                                 const ConnectionLimits& limits) {
  base::Result<http::TakenConnection> taken = response.TakeConnection();
  if (!taken.ok()) return std::move(taken).error();
  // Bytes the server read past the upgrade request would be lost to Beast, so the connection is
  // refused.
  if (!taken->buffered.empty()) {
    // A client waits for the handshake's answer before it sends frames.
    taken->socket.close();
    return base::Error("client sent data before the handshake completed");
  }
  auto session = std::make_shared<Session>(std::move(taken->socket), limits);
  // Blocks until async_accept completes. When it fails, onWritten has already run, so
  // WriteTimedOut is settled by the time it is read.
  if (error_code ec = session->Handshake(std::move(taken->request))) {
    session->Close();
    if (session->WriteTimedOut()) return base::Error("handshake: write deadline passed");
    return base::Error("handshake: " + ec.message());
  }
  // The constructor is private, so std::make_shared cannot be used here.
  return std::shared_ptr<WsConnection>(new WsConnection(std::move(session)));
}

WsConnection::WsConnection(std::shared_ptr<Session> session) : session_(std::move(session)) {}

WsConnection::~WsConnection() = default;

base::Result<std::string> WsConnection::Read() {
  return session_->Read();
}

base::Result<void> WsConnection::WriteText(std::string message) {
  return session_->WriteText(std::move(message));
}

void WsConnection::CloseWithFrame(std::optional<uint16_t> code, std::string reason) {
  session_->CloseWithFrame(code, std::move(reason));
}

void WsConnection::Close() {
  session_->Close();
}

WsConnection::Session::Session(net::ip::tcp::socket socket, const ConnectionLimits& limits)
    : limits_(limits),
      ws_(beast::tcp_stream(std::move(socket))),
      read_deadline_(ws_.get_executor()),
      write_deadline_(ws_.get_executor()),
      ping_timer_(ws_.get_executor()) {
  // A larger message makes the read fail with message_too_big, which readError reports together
  // with the limit.
  ws_.read_message_max(limits_.read_limit);
  // Compression is off by default; the deadlines are this class's own timers, since a pong alone
  // (not any data) must move the read deadline.
  websocket::stream_base::timeout no_timeouts{};
  no_timeouts.handshake_timeout = websocket::stream_base::none();
  no_timeouts.idle_timeout = websocket::stream_base::none();
  no_timeouts.keep_alive_pings = false;
  ws_.set_option(no_timeouts);
  // Disables tcp_stream's own timer, so that only the Session's timers can close the stream.
  beast::get_lowest_layer(ws_).expires_never();
}

error_code WsConnection::Session::Handshake(
    beast::http::request<beast::http::string_body> request) {
  return runOnStrand(ws_.get_executor(), [self = shared_from_this(),
                                          request = std::move(request)](Done done) mutable {
    self->handshake_request_ = std::move(request);
    // The handshake goes through the outbox so that the write deadline covers it. Pings and the
    // read deadline start only after a successful accept.
    self->enqueue({Outgoing::Kind::kHandshake, {}, {}, [self, done](error_code ec) {
                     if (!ec) self->start();
                     done(ec);
                   }});
  });
}

base::Result<std::string> WsConnection::Session::Read() {
  auto result = std::make_shared<std::promise<base::Result<std::string>>>();
  std::future<base::Result<std::string>> finished = result->get_future();
  // Reads bypass the outbox and run alongside writes; only one Read may be pending at a time.
  net::post(ws_.get_executor(), [self = shared_from_this(), result] {
    if (self->closed_) {
      result->set_value(base::Error("use of closed connection"));
      return;
    }
    self->ws_.async_read(self->read_buffer_, [self, result](error_code ec, size_t) {
      if (ec) {
        result->set_value(self->readError(ec));
        return;
      }
      // Copies the whole message and empties the buffer, so the next read starts from nothing.
      std::string message = beast::buffers_to_string(self->read_buffer_.data());
      self->read_buffer_.consume(self->read_buffer_.size());
      result->set_value(std::move(message));
    });
  });
  return finished.get();
}

base::Result<void> WsConnection::Session::WriteText(std::string message) {
  bool timed_out = false;
  // Capturing the locals by reference relies on runOnStrand blocking until `done` has run.
  error_code ec = runOnStrand(ws_.get_executor(), [self = shared_from_this(), &message,
                                                   &timed_out](Done done) {
    self->enqueue(
        {Outgoing::Kind::kText, std::move(message), {}, [self, &timed_out, done](error_code ec) {
           // Copied on the strand inside the handler, so the caller never reads Session state off
           // the strand.
           timed_out = self->write_timed_out_;
           done(ec);
         }});
  });
  if (!ec) return {};
  if (timed_out) return base::Error("write: deadline passed");
  return base::Error("write: " + ec.message());
}

void WsConnection::Session::CloseWithFrame(std::optional<uint16_t> code, std::string reason) {
  websocket::close_reason close;
  // Without a code, `close` stays default-constructed, which the header describes as an empty
  // close frame.
  if (code) close = websocket::close_reason(static_cast<websocket::close_code>(*code), reason);
  (void)runOnStrand(ws_.get_executor(), [self = shared_from_this(), &close](Done done) {
    self->enqueue({Outgoing::Kind::kClose, {}, close, [self, done](error_code ec) {
                     // Runs whether the peer answered or the write failed, so the socket is closed
                     // in either case.
                     self->closeNow();
                     done(ec);
                   }});
  });
}

void WsConnection::Session::Close() {
  // Does not wait. Closing the socket on the strand makes a pending async_read complete with an
  // error, which ends a blocked Read.
  net::post(ws_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
}

void WsConnection::Session::start() {
  // Only a pong proves the peer is alive; data frames, pings and close frames leave the deadline
  // where it is. The raw `this` is held by ws_, which the Session owns.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) armReadDeadline();
  });
  // With pong_wait 60 s and ping_period 54 s, the first ping goes out at 54 s and a pong at 55 s
  // moves the deadline to 115 s. If ping_period is not shorter than pong_wait, the deadline passes
  // before any ping is sent.
  armReadDeadline();
  armPing();
}

void WsConnection::Session::enqueue(Outgoing outgoing) {
  if (closed_) {
    // Fails the request at once instead of queuing it behind a closed stream.
    outgoing.done(net::error::not_connected);
    return;
  }
  outbox_.push_back(std::move(outgoing));
  // While a write is in flight, onWritten starts the next one.
  if (!writing_) writeNext();
}

void WsConnection::Session::writeNext() {
  if (closed_) {
    // After a close, every queued write fails with not_connected, so no caller is left waiting.
    while (!outbox_.empty()) {
      Done done = std::move(outbox_.front().done);
      outbox_.pop_front();
      done(net::error::not_connected);
    }
    return;
  }
  if (outbox_.empty()) return;
  writing_ = true;
  write_deadline_.expires_after(limits_.write_wait);
  write_deadline_.async_wait(
      [self = shared_from_this(), generation = ++write_deadline_generation_](error_code ec) {
        // A completion queued before onWritten bumped the generation is ignored, so a finished
        // write is never timed out late.
        if (ec || generation != self->write_deadline_generation_ || self->closed_) return;
        self->write_timed_out_ = true;
        self->closeNow();
      });
  Outgoing& next = outbox_.front();
  auto written = [self = shared_from_this()](error_code ec, size_t = 0) { self->onWritten(ec); };
  switch (next.kind) {
    case Outgoing::Kind::kHandshake:
      ws_.async_accept(handshake_request_, written);
      break;
    case Outgoing::Kind::kText:
      ws_.text(true);
      ws_.async_write(net::buffer(next.text), written);
      break;
    case Outgoing::Kind::kPing:
      ws_.async_ping({}, written);
      break;
    case Outgoing::Kind::kClose:
      ws_.async_close(next.reason, written);
      break;
  }
}

void WsConnection::Session::onWritten(error_code ec) {
  writing_ = false;
  // Bumped before the cancel, so a deadline completion that is already queued sees a mismatch.
  ++write_deadline_generation_;
  write_deadline_.cancel();
  Outgoing done = std::move(outbox_.front());
  outbox_.pop_front();
  // The socket is closed before `done` runs, so the caller's next call sees closed_.
  if (ec) closeNow();  // a failed or late write leaves the stream unusable
  done.done(ec);
  // `done` may already have enqueued, and so started, a new write; this check avoids starting a
  // second one.
  if (!writing_) writeNext();
}

void WsConnection::Session::armReadDeadline() {
  // Restarts the full pong_wait window; a completion of the previous wait is discarded by the
  // generation check.
  read_deadline_.expires_after(limits_.pong_wait);
  read_deadline_.async_wait(
      [self = shared_from_this(), generation = ++read_deadline_generation_](error_code ec) {
        if (ec || generation != self->read_deadline_generation_ || self->closed_) return;
        self->read_timed_out_ = true;
        self->closeNow();
      });
}

void WsConnection::Session::armPing() {
  ping_timer_.expires_after(limits_.ping_period);
  ping_timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || self->closed_) return;
    // The ping's own result is ignored; a failed ping still closes the connection through
    // onWritten.
    self->enqueue({Outgoing::Kind::kPing, {}, {}, [](error_code) {}});
    // Re-arms from this handler, so pings keep a steady period whether or not the last one has
    // gone out yet.
    self->armPing();
  });
}

void WsConnection::Session::closeNow() {
  // Idempotent, since deadlines, failed writes, close frames and Close may all call it.
  if (closed_) return;
  closed_ = true;
  read_deadline_.cancel();
  write_deadline_.cancel();
  ping_timer_.cancel();
  beast::get_lowest_layer(ws_).close();
}

base::Error WsConnection::Session::readError(error_code ec) const {
  // Checked first, because the forced close would otherwise surface as an ordinary socket error.
  if (read_timed_out_) {
    return base::Errorf("read deadline passed: no pong for {} ms", limits_.pong_wait.count());
  }
  if (ec == websocket::error::closed) {
    const websocket::close_reason& reason = ws_.reason();
    // ServeWS matches the "websocket: close <code>" prefix to treat codes 1000 and 1001 as
    // ordinary ends.
    if (reason.reason.empty()) return base::Errorf("websocket: close {}", reason.code);
    return base::Errorf("websocket: close {}: {}", reason.code, reason.reason.c_str());
  }
  if (ec == websocket::error::message_too_big) {
    return base::Errorf("websocket: read limit of {} bytes exceeded", limits_.read_limit);
  }
  return base::Error("websocket: " + ec.message());
}

}  // namespace qv::live
