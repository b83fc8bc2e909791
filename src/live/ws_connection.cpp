#include "live/ws_connection.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>
#include <future>
#include <utility>

namespace qv::live {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

// Runs `start(done)` on the strand and waits until `done` is called.
template <class Start>
error_code runOnStrand(const net::any_io_executor& strand, Start start) {
  auto done = std::make_shared<std::promise<error_code>>();
  std::future<error_code> finished = done->get_future();
  net::post(strand, [start = std::move(start), done]() mutable {
    start([done](error_code ec) { done->set_value(ec); });
  });
  return finished.get();
}

}  // namespace

WsConnection::WsConnection(net::ip::tcp::socket socket, const ConnectionLimits& limits)
    : limits_(limits),
      ws_(beast::tcp_stream(std::move(socket))),
      read_deadline_(ws_.get_executor()),
      write_deadline_(ws_.get_executor()),
      ping_timer_(ws_.get_executor()) {
  ws_.read_message_max(limits_.read_limit);
  // Compression is off by default; the deadlines are this class's own timers, since a pong alone
  // (not any data) must move the read deadline.
  websocket::stream_base::timeout no_timeouts{};
  no_timeouts.handshake_timeout = websocket::stream_base::none();
  no_timeouts.idle_timeout = websocket::stream_base::none();
  no_timeouts.keep_alive_pings = false;
  ws_.set_option(no_timeouts);
  beast::get_lowest_layer(ws_).expires_never();
}

base::Result<std::shared_ptr<WsConnection>> WsConnection::Accept(http::TakenConnection taken,
                                                                 const ConnectionLimits& limits) {
  auto connection = std::make_shared<WsConnection>(std::move(taken.socket), limits);
  error_code ec = runOnStrand(
      connection->ws_.get_executor(),
      [connection, request = std::move(taken.request)](Done done) mutable {
        connection->handshake_request_ = std::move(request);
        connection->enqueue({Outgoing::Kind::kHandshake, {}, {}, [connection, done](error_code ec) {
                               if (!ec) connection->start();
                               done(ec);
                             }});
      });
  if (ec) {
    connection->Close();
    if (connection->write_timed_out_) return base::Error("handshake: write deadline passed");
    return base::Error("handshake: " + ec.message());
  }
  return connection;
}

base::Result<std::string> WsConnection::Read() {
  auto result = std::make_shared<std::promise<base::Result<std::string>>>();
  std::future<base::Result<std::string>> finished = result->get_future();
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
      std::string message = beast::buffers_to_string(self->read_buffer_.data());
      self->read_buffer_.consume(self->read_buffer_.size());
      result->set_value(std::move(message));
    });
  });
  return finished.get();
}

base::Result<void> WsConnection::WriteText(std::string message) {
  bool timed_out = false;
  error_code ec = runOnStrand(ws_.get_executor(), [self = shared_from_this(), &message,
                                                   &timed_out](Done done) {
    self->enqueue(
        {Outgoing::Kind::kText, std::move(message), {}, [self, &timed_out, done](error_code ec) {
           timed_out = self->write_timed_out_;
           done(ec);
         }});
  });
  if (!ec) return {};
  if (timed_out) return base::Error("write: deadline passed");
  return base::Error("write: " + ec.message());
}

void WsConnection::CloseWithFrame(std::optional<uint16_t> code, std::string reason) {
  websocket::close_reason close;
  if (code) close = websocket::close_reason(static_cast<websocket::close_code>(*code), reason);
  (void)runOnStrand(ws_.get_executor(), [self = shared_from_this(), &close](Done done) {
    self->enqueue({Outgoing::Kind::kClose, {}, close, [self, done](error_code ec) {
                     self->closeNow();
                     done(ec);
                   }});
  });
}

void WsConnection::Close() {
  net::post(ws_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
}

void WsConnection::start() {
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) armReadDeadline();
  });
  armReadDeadline();
  armPing();
}

void WsConnection::enqueue(Outgoing outgoing) {
  if (closed_) {
    outgoing.done(net::error::not_connected);
    return;
  }
  outbox_.push_back(std::move(outgoing));
  if (!writing_) writeNext();
}

void WsConnection::writeNext() {
  if (closed_) {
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

void WsConnection::onWritten(error_code ec) {
  writing_ = false;
  ++write_deadline_generation_;
  write_deadline_.cancel();
  Outgoing done = std::move(outbox_.front());
  outbox_.pop_front();
  if (ec) closeNow();  // a failed or late write leaves the stream unusable
  done.done(ec);
  if (!writing_) writeNext();
}

void WsConnection::armReadDeadline() {
  read_deadline_.expires_after(limits_.pong_wait);
  read_deadline_.async_wait(
      [self = shared_from_this(), generation = ++read_deadline_generation_](error_code ec) {
        if (ec || generation != self->read_deadline_generation_ || self->closed_) return;
        self->read_timed_out_ = true;
        self->closeNow();
      });
}

void WsConnection::armPing() {
  ping_timer_.expires_after(limits_.ping_period);
  ping_timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || self->closed_) return;
    self->enqueue({Outgoing::Kind::kPing, {}, {}, [](error_code) {}});
    self->armPing();
  });
}

void WsConnection::closeNow() {
  if (closed_) return;
  closed_ = true;
  read_deadline_.cancel();
  write_deadline_.cancel();
  ping_timer_.cancel();
  beast::get_lowest_layer(ws_).close();
}

base::Error WsConnection::readError(error_code ec) const {
  if (read_timed_out_) {
    return base::Errorf("read deadline passed: no pong for {} ms", limits_.pong_wait.count());
  }
  if (ec == websocket::error::closed) {
    const websocket::close_reason& reason = ws_.reason();
    if (reason.reason.empty()) return base::Errorf("websocket: close {}", reason.code);
    return base::Errorf("websocket: close {}: {}", reason.code, reason.reason.c_str());
  }
  if (ec == websocket::error::message_too_big) {
    return base::Errorf("websocket: read limit of {} bytes exceeded", limits_.read_limit);
  }
  return base::Error("websocket: " + ec.message());
}

}  // namespace qv::live
