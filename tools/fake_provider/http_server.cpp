#include "fake_provider/http_server.h"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <list>
#include <thread>

#include "base/mutex.h"
#include "fake_provider/provider_bodies.h"
#include "fake_provider/reply_writer.h"
#include "fake_provider/stop_signal.h"

namespace qv::fake {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint64_t kBodyLimit = 1 << 20;

HttpRequest toRequest(const http::request<http::string_body>& message) {
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  std::size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) {
    request.query = QueryParams::Parse(std::string_view(request.target).substr(question + 1));
  }
  if (auto it = message.find(http::field::authorization); it != message.end()) {
    request.authorization = std::string(it->value());
  }
  if (auto it = message.find(http::field::accept_encoding); it != message.end()) {
    request.accept_encoding = std::string(it->value());
  }
  request.body = message.body();
  return request;
}

}  // namespace

struct HttpServer::Impl {
  // One accepted connection. `fd` is valid while `done` is false; the connection thread
  // clears both under `mu` before it closes its socket, so Stop never touches a reused fd.
  struct Connection {
    std::thread thread;
    int fd = -1;
    bool done = false;
  };

  explicit Impl(Handler h) : handler(std::move(h)) {}

  // Blocking accepts only: Stop ends the loop by shutting the listening socket down, which makes
  // a blocked accept() fail. Keeping the server free of asynchronous handlers keeps it clean
  // under ThreadSanitizer.
  void acceptLoop() {
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (stop.Stopped()) return;
      if (ec) {
        // Out of descriptors or a similar passing trouble: wait a little rather than spin.
        if (!stop.SleepFor(std::chrono::milliseconds(10))) return;
        continue;
      }
      launch(std::move(socket));
    }
  }

  void launch(tcp::socket socket) {
    std::list<Connection> finished;
    {
      base::MutexLock lock(mu);
      for (auto it = connections.begin(); it != connections.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), connections, it);
        it = next;
      }
      Connection& connection = connections.emplace_back();
      connection.fd = socket.native_handle();
      connection.thread = std::thread(&Impl::serveConnection, this, std::move(socket), &connection);
    }
    for (Connection& c : finished) c.thread.join();
  }

  void serveConnection(tcp::socket socket, Connection* self) {
    boost::beast::flat_buffer buffer;
    AfterReply after = AfterReply::kClose;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      boost::beast::error_code ec;
      http::read(socket, buffer, parser, ec);
      if (ec) break;
      const auto& message = parser.get();
      Reply reply;
      try {
        reply = handler(toRequest(message));
      } catch (const std::exception& e) {
        // A handler bug must not take the whole test server down with it.
        reply = Reply{PolygonError(500, e.what())};
      }
      after = WriteReply(socket, reply, message.keep_alive(), stop);
      if (after != AfterReply::kKeepOpen) break;
    }
    {
      base::MutexLock lock(mu);
      self->done = true;
      self->fd = -1;
    }
    boost::system::error_code ignored;
    if (after == AfterReply::kReset) {
      // SO_LINGER with a zero timeout turns close() into an RST.
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
    } else {
      socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
    socket.close(ignored);
  }

  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  StopSignal stop;
  bool stopped = false;  // owner thread only

  base::Mutex mu;
  std::list<Connection> connections GUARDED_BY(mu);
};

HttpServer::HttpServer(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}

HttpServer::~HttpServer() {
  Stop();
}

base::Result<std::uint16_t> HttpServer::Listen(std::uint16_t port) {
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Errorf("listen on 127.0.0.1:{}: {}", port, ec.message());
  return impl_->acceptor.local_endpoint().port();
}

void HttpServer::Serve() {
  impl_->accept_thread = std::thread([this] { impl_->acceptLoop(); });
}

void HttpServer::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->stop.Stop();
  if (impl_->accept_thread.joinable()) {
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);  // fails the blocked accept()
    impl_->accept_thread.join();
  }
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);

  std::list<Impl::Connection> remaining;
  {
    base::MutexLock lock(impl_->mu);
    for (Impl::Connection& c : impl_->connections) {
      if (!c.done) ::shutdown(c.fd, SHUT_RDWR);  // wakes a read blocked on this connection
    }
    remaining.splice(remaining.end(), impl_->connections);
  }
  for (Impl::Connection& c : remaining) c.thread.join();
}

}  // namespace qv::fake
