/*
 * Forwards each public call to a ServerCore built from the options and handler and owned through
 * core_. ListenAndServe calls Listen and then Serve, and returns Listen's error without serving
 * when binding fails.
 */
#include "server/http/http_server.h"

#include <utility>

#include "server/http/server_core.h"

namespace qv::http {

HttpServer::HttpServer(HttpServerOptions options, Handler handler)
    : core_(std::make_unique<detail::ServerCore>(std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() = default;

base::Result<void> HttpServer::Listen() {
  return core_->Listen();
}

uint16_t HttpServer::Port() const {
  return core_->Port();
}

base::Result<void> HttpServer::Serve() {
  return core_->Serve();
}

base::Result<void> HttpServer::ListenAndServe() {
  QV_RETURN_IF_ERROR(Listen());
  return Serve();
}

base::Result<void> HttpServer::Shutdown(const base::Context& ctx) {
  return core_->Shutdown(ctx);
}

}  // namespace qv::http
