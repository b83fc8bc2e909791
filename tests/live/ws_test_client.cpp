#include "ws_test_client.h"

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace qv::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

struct WsClient::Stream {
  // Declared before ws, so the io_context is constructed first and destroyed last: the stream is
  // built on it and must not outlive it.
  net::io_context ioc;
  websocket::stream<net::ip::tcp::socket> ws{ioc};
};

WsClient::WsClient() : stream_(std::make_unique<Stream>()) {}

WsClient::~WsClient() = default;

base::Result<std::unique_ptr<WsClient>> WsClient::Connect(uint16_t port, const Headers& headers,
                                                          std::string_view target) {
  auto client = std::make_unique<WsClient>();
  error_code ec;
  client->stream_->ws.next_layer().connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                                   ec);
  if (ec) return base::Error("connect: " + ec.message());
  std::string host = fmt::format("127.0.0.1:{}", port);
  for (const auto& [name, value] : headers) {
    if (beast::iequals(name, "Host")) host = value;
  }
  // Host goes to the handshake as its host argument, so the decorator copies every other header
  // and skips that one.
  client->stream_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& r) {
    for (const auto& [name, value] : headers) {
      if (!beast::iequals(name, "Host")) r.set(name, value);
    }
  }));
  // The callback keeps a raw pointer, which holds because the client owns the stream. Beast calls
  // it only while a read is in progress, so pings are counted only during Read.
  client->stream_->ws.control_callback(
      [raw = client.get()](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) ++raw->pings_;
      });
  websocket::response_type response;
  // On refusal the response holds the server's status and body, and both go into the error text.
  client->stream_->ws.handshake(response, host, std::string(target), ec);
  if (ec) {
    return base::Error(
        fmt::format("upgrade refused: {} {}", response.result_int(), response.body()));
  }
  return client;
}

base::Result<std::string> WsClient::Read() {
  beast::flat_buffer buffer;
  error_code ec;
  stream_->ws.read(buffer, ec);
  // A received close frame ends the read with `closed`, and reason() then holds its code and text,
  // e.g. "closed 1000: new connection".
  if (ec == websocket::error::closed) {
    return base::Error(
        fmt::format("closed {}: {}", stream_->ws.reason().code, stream_->ws.reason().reason.c_str()));
  }
  if (ec) return base::Error(ec.message());
  return beast::buffers_to_string(buffer.data());
}

base::Result<void> WsClient::Write(std::string_view text) {
  error_code ec;
  // Marks outgoing frames as text messages rather than binary.
  stream_->ws.text(true);
  stream_->ws.write(net::buffer(text.data(), text.size()), ec);
  if (ec) return base::Error(ec.message());
  return {};
}

}  // namespace qv::testing
