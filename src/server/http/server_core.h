#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "server/http/handler_pool.h"
#include "server/http/http_server.h"

namespace qv::http::detail {

class Session;

// What HttpServer is made of, shared with its sessions: the I/O context and its threads, the
// listener, the handler pool, the root of every request's context, and the set of live sessions.
//
// Thread safety: options, handler and the pool are constant after construction; the session set
// and the lifecycle flags are guarded by mu_; the acceptor is used on its strand only.
class ServerCore {
 public:
  ServerCore(HttpServerOptions options, Handler handler);
  ~ServerCore();

  base::Result<void> Listen();
  uint16_t Port() const { return port_; }
  base::Result<void> Serve() EXCLUDES(mu_);
  base::Result<void> Shutdown(const base::Context& ctx) EXCLUDES(mu_);

  // For sessions.
  const HttpServerOptions& Options() const { return options_; }
  const Handler& RequestHandler() const { return handler_; }
  HandlerPool& Pool() { return pool_; }
  // The pool of the bounded routes; null when there are none.
  HandlerPool* BoundedPool() { return bounded_pool_.get(); }
  bool IsBoundedRoute(std::string_view path) const;
  const base::ContextPtr& Root() const { return root_; }
  bool ShuttingDown() const { return shutting_down_.load(std::memory_order_acquire); }
  // Adds a new session to the live set; false when the server is shutting down (the session must
  // then close at once).
  bool Register(const std::shared_ptr<Session>& session) EXCLUDES(mu_);
  void Unregister(Session* session) EXCLUDES(mu_);

 private:
  void doAccept();
  void onAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
  // Whether a new connection may open: below the cap, or once the oldest idle connection has
  // been asked to close to make room for it.
  bool admitConnection() EXCLUDES(mu_);
  // Logs a refused connection or a failed accept at most once per interval, with how many there
  // were since the last line. On the acceptor's strand.
  void noteTrouble(const std::string& what);
  // Waits until no session is left or `ctx` ends; true when none is left.
  bool waitForSessions(const base::Context& ctx) EXCLUDES(mu_);
  void stopIo() EXCLUDES(mu_);

  // Constant after construction.
  const HttpServerOptions options_;
  const Handler handler_;
  const base::ContextPtr root_;

  boost::asio::io_context ioc_;
  // Used on their strand after Listen.
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer accept_retry_;
  uint16_t port_ = 0;
  // On the acceptor's strand: the last trouble logged, when, and how often it recurred since.
  std::string trouble_;
  std::chrono::steady_clock::time_point trouble_logged_{};
  int trouble_repeats_ = 0;

  std::atomic<bool> shutting_down_{false};
  base::Mutex mu_;
  base::CondVar cv_;
  bool listening_ GUARDED_BY(mu_) = false;
  bool serving_ GUARDED_BY(mu_) = false;
  // The live sessions, oldest first, and where each one stands in that order.
  std::list<std::weak_ptr<Session>> sessions_ GUARDED_BY(mu_);
  std::unordered_map<Session*, std::list<std::weak_ptr<Session>>::iterator> session_places_
      GUARDED_BY(mu_);
  std::vector<std::jthread> io_threads_ GUARDED_BY(mu_);

  // Last, so that they are destroyed first: their threads run handlers that use the members above.
  HandlerPool pool_;
  std::unique_ptr<HandlerPool> bounded_pool_;
};

}  // namespace qv::http::detail
