#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>

namespace qv::http {

// A connection a handler took over from the server (ResponseWriter::TakeConnection), to speak
// another protocol on it (a WebSocket). The server no longer reads, writes or closes it.
struct TakenConnection {
  // The client's socket. Its executor is the connection's strand: every operation on it (and on
  // streams built over it) must run there.
  boost::asio::ip::tcp::socket socket;
  // The request as the client sent it, head only (its body went to Request::body).
  boost::beast::http::request<boost::beast::http::string_body> request;
  // Bytes the server had already read past the request.
  std::string buffered;
};

}  // namespace qv::http
