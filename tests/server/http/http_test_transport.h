#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http_test_client.h"

namespace qv::testing {

// The Asio side of an HttpConnection, for tests that work on the socket itself.
struct HttpConnection::Transport {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket{ioc};
  // Bytes read past the last response.
  boost::beast::flat_buffer buffer;
};

}  // namespace qv::testing
