#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "server/http/handler.h"
#include "server/http/http_server.h"

namespace qv::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  HeaderList headers;
  std::string body;
  bool chunked = false;
  bool keep_alive = false;

  // The first header of that name (any letter case).
  std::optional<std::string> Header(std::string_view name) const;
};

// A client connection over loopback with Beast's client side, for one or several requests. Beast
// stays behind this header; a test that needs the socket itself includes http_test_transport.h.
class HttpConnection {
 public:
  struct Transport;

  explicit HttpConnection(uint16_t port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Sends a request; "Host: 127.0.0.1:<port>" unless `headers` name a Host (an empty value sends
  // none). A body gets its Content-Length.
  void Send(std::string_view method, std::string_view target, const HeaderList& headers = {},
            std::string_view body = {});
  // Sends bytes as they are.
  void SendRaw(std::string_view bytes);
  // Reads one whole response; an error when the connection ends before it is complete (its text
  // names Beast's error, "partial message" for a body cut short).
  base::Result<HttpResponse> Read(bool head_request = false);
  // Reads until the server closes the connection; what arrived.
  std::string ReadToEnd();
  // Whether the server has closed the connection (a read sees the end without data).
  bool ClosedByServer();
  // Closes the client's side, as a client that goes away does.
  void Close();

  Transport& transport() { return *transport_; }

 private:
  uint16_t port_;
  std::unique_ptr<Transport> transport_;
};

// One request on a fresh connection.
base::Result<HttpResponse> Fetch(uint16_t port, std::string_view method, std::string_view target,
                                 const HeaderList& headers = {}, std::string_view body = {});

// An HttpServer serving on loopback on a port of its own, on a thread of its own, until the
// object goes away (or Shutdown).
class ServedServer {
 public:
  explicit ServedServer(http::Handler handler, http::HttpServerOptions options = {});
  ~ServedServer();

  uint16_t Port() const { return server_->Port(); }
  http::HttpServer& Server() { return *server_; }
  // Shuts down without a time limit and waits for Serve to return; its result.
  base::Result<void> Shutdown();

 private:
  std::unique_ptr<http::HttpServer> server_;
  std::jthread serve_thread_;
  bool shut_down_ = false;
};

}  // namespace qv::testing
