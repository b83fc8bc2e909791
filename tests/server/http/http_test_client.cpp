/*
 * Test-side HTTP client and server harness. HttpConnection opens a blocking loopback TCP socket,
 * writes hand-built HTTP/1.1 requests and parses responses with Beast's response parser. Bytes
 * read past a response stay in the transport buffer for the next Read or ReadToEnd. Fetch does one
 * Send and Read on a fresh connection. ServedServer calls Listen in its constructor and runs Serve
 * on its own thread, which Shutdown or the destructor stops and joins.
 */
#include "http_test_client.h"

#include <gtest/gtest.h>

#include "http_test_transport.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <limits>

#include "server/http/url.h"

namespace qv::testing {
namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Returns at the first match, so a repeated header yields its earliest value.
    if (http::EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

HttpConnection::HttpConnection(uint16_t port)
    : port_(port), transport_(std::make_unique<Transport>()) {
  // Connects synchronously; with no error_code passed, Asio throws if the connect fails.
  transport_->socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
}

HttpConnection::~HttpConnection() = default;

void HttpConnection::Close() {
  boost::system::error_code ignored;
  transport_->socket.close(ignored);
}

void HttpConnection::Send(std::string_view method, std::string_view target,
                          const HeaderList& headers, std::string_view body) {
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [name, value] : headers) {
    // A caller's Host entry suppresses the default one, and an empty value sends no Host line at
    // all; for example {"Host", ""} yields a request without Host.
    if (http::EqualsIgnoreCase(name, "Host")) {
      has_host = true;
      if (value.empty()) continue;
    }
    request += name + ": " + value + "\r\n";
  }
  if (!has_host) request += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // Content-Length is added only for a non-empty body, so an empty body sends no length line.
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  request += body;
  SendRaw(request);
}

void HttpConnection::SendRaw(std::string_view bytes) {
  net::write(transport_->socket, net::buffer(bytes.data(), bytes.size()));
}

base::Result<HttpResponse> HttpConnection::Read(bool head_request) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(std::numeric_limits<uint64_t>::max());
  // For a HEAD response this tells the parser to expect no body even when Content-Length is
  // present, so it does not wait for bytes that never come.
  parser.skip(head_request);
  boost::system::error_code ec;
  bhttp::read(transport_->socket, transport_->buffer, parser, ec);
  if (ec) return base::Error("read response: " + ec.message());
  HttpResponse out;
  auto& message = parser.get();
  out.status = static_cast<int>(message.result_int());
  for (const auto& field : message) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = std::move(message.body());
  out.chunked = message.chunked();
  out.keep_alive = message.keep_alive();
  return out;
}

std::string HttpConnection::ReadToEnd() {
  auto& buffer = transport_->buffer;
  // Bytes already buffered by an earlier Read come first; they are consumed so they are not
  // returned twice.
  std::string out(static_cast<const char*>(buffer.data().data()), buffer.size());
  buffer.consume(buffer.size());
  char chunk[16384];
  for (;;) {
    boost::system::error_code ec;
    size_t n = transport_->socket.read_some(net::buffer(chunk), ec);
    // The n bytes are appended before ec is checked; any error, end of file included, ends the
    // loop and returns what was gathered.
    out.append(chunk, n);
    if (ec) return out;
  }
}

bool HttpConnection::ClosedByServer() {
  char byte;
  boost::system::error_code ec;
  // Blocks until a byte or an error arrives; if the server sends data instead, that byte is
  // discarded and the result is false.
  size_t n = transport_->socket.read_some(net::buffer(&byte, 1), ec);
  return n == 0 && ec;
}

base::Result<HttpResponse> Fetch(uint16_t port, std::string_view method, std::string_view target,
                                 const HeaderList& headers, std::string_view body) {
  HttpConnection connection(port);
  connection.Send(method, target, headers, body);
  // The comparison is case-sensitive; only an exact "HEAD" makes Read skip the body.
  return connection.Read(method == "HEAD");
}

ServedServer::ServedServer(http::Handler handler, http::HttpServerOptions options)
    : server_(std::make_unique<http::HttpServer>(std::move(options), std::move(handler))) {
  auto listened = server_->Listen();
  // On a failed Listen the test is marked failed and no serve thread is started, so joinable is
  // later false.
  if (!listened.ok()) {
    ADD_FAILURE() << listened.error().Message();
    return;
  }
  // The lambda captures this, so server_ must stay alive until the thread is joined.
  serve_thread_ = std::jthread([this] {
    auto served = server_->Serve();
    EXPECT_TRUE(served.ok()) << served.error().Message();
  });
}

ServedServer::~ServedServer() {
  if (!shut_down_) (void)Shutdown();
}

base::Result<void> ServedServer::Shutdown() {
  // Set first so the destructor does not shut down again even when this call fails.
  shut_down_ = true;
  auto result = server_->Shutdown(*base::Context::Background());
  // Joining after the server's Shutdown waits for Serve to return.
  if (serve_thread_.joinable()) serve_thread_.join();
  return result;
}

}  // namespace qv::testing
