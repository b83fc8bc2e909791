#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/http/handler.h"

namespace qv::http {

namespace detail {
class ServerCore;
}  // namespace detail

struct HttpServerOptions {
  // An IP address or a host name; the service listens on loopback unless told otherwise.
  std::string address = "127.0.0.1";
  // 0 lets the system choose (tests); Port() tells which.
  uint16_t port = 0;
  // The whole request (head and body) must arrive within this time from its first byte; on a new
  // connection the wait for that first byte is bounded by it too.
  std::chrono::milliseconds request_read_timeout = std::chrono::seconds(30);
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // Each write to the socket; a response as a whole has no limit.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
  // Request bodies above this size are not read (Request::body_too_large).
  size_t body_limit = size_t{1} << 20;
  // Threads running the sockets. Handlers never run on them.
  int io_threads = 2;
  // Handler threads at most; further requests wait for one to become free.
  size_t max_handler_threads = 64;
  // Open connections at most. A new one beyond asks the oldest idle connection to close, or is
  // closed at once when none is idle; refusals are logged once per 10 seconds.
  size_t max_connections = 4096;
  // Requests whose path starts with one of these run on threads of their own, so that however
  // many of them arrive, every other request still finds a thread: `bounded_threads` at once and
  // `bounded_waiting` more waiting their turn; one more is answered at once with 503 "too many
  // requests of this kind at once, try again shortly" and "Retry-After: 1".
  std::vector<std::string> bounded_routes;
  size_t bounded_threads = 4;
  size_t bounded_waiting = 32;
};

// An HTTP/1.1 (and 1.0) server on Boost.Beast: keep-alive, pipelining, HEAD, "Expect:
// 100-continue", deadlines for reading a request, for an idle connection and for each write.
//
// Every request runs its handler on a handler thread with a context of its own; that context ends
// when the client disconnects while the handler runs, or when the server shuts down. A request the
// server cannot parse is answered with 400 and its connection closed.
//
// Lifecycle: Listen, then Serve on a thread of its own (or ListenAndServe), then Shutdown from
// another thread. Destroying the server shuts it down first.
//
// Thread safety: Listen and Port from one thread before Serve; Shutdown from any thread.
class HttpServer {
 public:
  HttpServer(HttpServerOptions options, Handler handler);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Binds and listens. The error reads like "listen tcp 127.0.0.1:8080: bind: address already in
  // use".
  base::Result<void> Listen();
  // The port bound by Listen (the chosen one when the options said 0).
  uint16_t Port() const;
  // Accepts and serves connections until Shutdown; success when it ends because of Shutdown.
  base::Result<void> Serve();
  base::Result<void> ListenAndServe();
  // Stops accepting, closes idle connections, cancels the context of every running handler and
  // waits for every connection to end, at most until `ctx` ends (then the remaining connections
  // are closed and the context's error returned). Later calls wait the same way.
  base::Result<void> Shutdown(const base::Context& ctx);

 private:
  std::unique_ptr<detail::ServerCore> core_;
};

}  // namespace qv::http
