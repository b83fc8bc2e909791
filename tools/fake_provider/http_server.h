#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.h"
#include "fake_provider/http_types.h"

namespace qv::fake {

// A small HTTP/1.1 server on 127.0.0.1: one thread accepts, one thread per connection reads
// requests (keep-alive honoured) and writes each handler's reply.
//
// Thread safety: Listen, Serve and Stop are called by the owner, in that order; the handler
// runs on connection threads, several at once.
class HttpServer {
 public:
  using Handler = std::function<Reply(const HttpRequest&)>;

  explicit HttpServer(Handler handler);
  ~HttpServer();  // stops and joins every thread
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; 0 picks a free port. Returns the port.
  base::Result<std::uint16_t> Listen(std::uint16_t port);
  // Starts accepting on a thread of its own.
  void Serve();
  // Stops accepting, cuts open connections (waking any stalled answer) and joins all threads.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::fake
