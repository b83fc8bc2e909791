/*
 * Runs the listening side of the HTTP server on Boost.Asio: Listen resolves and binds the address,
 * Serve starts the I/O threads and blocks until shutdown begins, and an accept loop on the
 * acceptor's strand turns each admitted connection into a Session. Sessions register in a list
 * guarded by mu_, which bounds the connection count and lets Shutdown close idle sessions, wait
 * for the rest until its context ends, and then force them closed. Listen must succeed before
 * Serve.
 */
#include "server/http/server_core.h"

#include <fmt/format.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cctype>
#include <system_error>
#include <utility>

#include "log/logger.h"
#include "server/http/session.h"

namespace qv::http::detail {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using tcp = net::ip::tcp;

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);
// A refused connection or a failed accept is logged once in this time, with its repeats.
constexpr auto kTroubleLogInterval = std::chrono::seconds(10);

// An IPv6 literal contains a colon and is bracketed, giving "[::1]:8080"; a name or IPv4 address
// gives "host:8080".
std::string hostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// "Address already in use" reads "address already in use" inside a longer message.
std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

base::Error listenError(const std::string& where, const char* step, error_code ec) {
  return base::Error::FromErrno(
      fmt::format("listen tcp {}: {}: {}", where, step, lowerFirst(ec.message())), ec.value());
}

}  // namespace

// The retry timer shares the acceptor's strand, so accepting, retrying and the close posted by
// Shutdown never run at once; the bounded pool is created only when some bounded routes are
// configured.
ServerCore::ServerCore(HttpServerOptions options, Handler handler)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      root_(base::Context::WithCancel(base::Context::Background())),
      acceptor_(net::make_strand(ioc_)),
      accept_retry_(acceptor_.get_executor()),
      pool_(options_.max_handler_threads),
      bounded_pool_(options_.bounded_routes.empty()
                        ? nullptr
                        : std::make_unique<HandlerPool>(options_.bounded_threads,
                                                        std::chrono::seconds(60),
                                                        options_.bounded_waiting)) {}

// A plain prefix test: a route "/export" also covers "/exports".
bool ServerCore::IsBoundedRoute(std::string_view path) const {
  for (const std::string& route : options_.bounded_routes) {
    if (path.starts_with(route)) return true;
  }
  return false;
}

ServerCore::~ServerCore() {
  (void)Shutdown(*base::Context::Background());
}

base::Result<void> ServerCore::Listen() {
  const std::string where = hostPort(options_.address, options_.port);
  error_code ec;
  tcp::resolver resolver(ioc_);
  auto endpoints =
      resolver.resolve(options_.address, std::to_string(options_.port), tcp::resolver::passive, ec);
  if (ec || endpoints.empty()) return listenError(where, "lookup", ec);
  // Only the first resolved endpoint is bound.
  tcp::endpoint endpoint = endpoints.begin()->endpoint();

  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return listenError(where, "socket", ec);
  // The result of this option is not checked: ec is overwritten by the next step that sets it.
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    // "::" serves IPv4 clients too, as a listener on every interface should.
    acceptor_.set_option(net::ip::v6_only(false), ec);
  }
  acceptor_.bind(endpoint, ec);
  if (ec) {
    acceptor_.close();
    return listenError(where, "bind", ec);
  }
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close();
    return listenError(where, "listen", ec);
  }
  // Read back from the socket, so a requested port 0 yields the port the system picked.
  port_ = acceptor_.local_endpoint().port();
  base::MutexLock lock(mu_);
  listening_ = true;
  return {};
}

base::Result<void> ServerCore::Serve() {
  {
    base::MutexLock lock(mu_);
    if (!listening_) return base::Error("serve: the server is not listening");
    if (ShuttingDown()) return {};
    if (serving_) return base::Error("serve: the server is already serving");
    serving_ = true;
    // The first accept runs on the acceptor's strand, where every later accept, retry and the
    // shutdown close also run.
    net::post(acceptor_.get_executor(), [this] { doAccept(); });
    int threads = options_.io_threads < 1 ? 1 : options_.io_threads;
    for (int i = 0; i < threads; ++i) {
      try {
        io_threads_.emplace_back([this] {
          // The work guard keeps run() from returning while no work is queued, so each thread
          // lives until stopIo calls ioc_.stop().
          auto guard = net::make_work_guard(ioc_);
          ioc_.run();
        });
      } catch (const std::system_error& e) {
        // Fewer threads serve as well, only slower; none cannot serve at all.
        if (io_threads_.empty()) return base::Errorf("serve: start an I/O thread: {}", e.what());
        break;
      }
    }
    // mu_ is held from the checks to here and released by the wait, so Shutdown's notify cannot
    // slip between the test and the sleep.
    cv_.wait(lock, [&]() NO_THREAD_SAFETY_ANALYSIS { return ShuttingDown(); });
  }
  return {};
}

void ServerCore::doAccept() {
  if (ShuttingDown()) return;
  // Each accepted socket gets its own strand: one session's handlers run one at a time, different
  // sessions in parallel.
  acceptor_.async_accept(net::make_strand(ioc_), [this](error_code ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void ServerCore::onAccept(error_code ec, tcp::socket socket) {
  // Once Shutdown closed the acceptor the loop ends here; an accepted socket is closed as it goes
  // out of scope.
  if (ShuttingDown() || !acceptor_.is_open()) return;
  if (ec) {
    // Out of descriptors and the like: wait a little instead of spinning.
    noteTrouble("HTTP accept failed: " + ec.message());
    accept_retry_.expires_after(kAcceptRetryDelay);
    accept_retry_.async_wait([this](error_code wait_ec) {
      if (!wait_ec) doAccept();
    });
    return;
  }
  error_code ignored;
  // At the limit the new connection is closed at once and accepting goes on.
  if (!admitConnection()) {
    noteTrouble(fmt::format("HTTP connection refused: {} connections are open, none of them idle",
                            options_.max_connections));
    socket.close(ignored);
    doAccept();
    return;
  }
  socket.set_option(tcp::no_delay(true), ignored);
  std::make_shared<Session>(std::move(socket), *this)->Start();
  doAccept();
}

// Under the limit a connection is admitted at once. At the limit, sessions are asked in
// registration order, oldest first, to close for room, and the first that agrees admits the new
// one; the sessions asked stay referenced in oldest until the lock is gone.
bool ServerCore::admitConnection() {
  std::vector<std::shared_ptr<Session>> oldest;  // released outside the lock
  base::MutexLock lock(mu_);
  if (sessions_.size() < options_.max_connections) return true;
  for (const std::weak_ptr<Session>& weak : sessions_) {
    std::shared_ptr<Session> session = weak.lock();
    if (!session) continue;
    const bool closing = session->CloseForRoom();
    oldest.push_back(std::move(session));
    if (closing) return true;
  }
  return false;
}

// Repeats of one message within kTroubleLogInterval of its last log are only counted. A different
// message, or the same one after the interval, first logs the count, then itself, and restarts the
// window: five identical refusals in three seconds log once, and the next different message first
// logs "(and 4 more times in the last 3 s)".
void ServerCore::noteTrouble(const std::string& what) {
  const auto now = std::chrono::steady_clock::now();
  if (what == trouble_ && now - trouble_logged_ < kTroubleLogInterval) {
    ++trouble_repeats_;
    return;
  }
  if (trouble_repeats_ > 0) {
    log::Warnf("{} (and {} more times in the last {} s)", trouble_, trouble_repeats_,
               std::chrono::duration_cast<std::chrono::seconds>(now - trouble_logged_).count());
  }
  log::Warnf("{}", what);
  trouble_ = what;
  trouble_logged_ = now;
  trouble_repeats_ = 0;
}

// Refused once shutdown began, so no session joins after Shutdown's snapshot; the stored position
// lets Unregister erase without a search.
bool ServerCore::Register(const std::shared_ptr<Session>& session) {
  base::MutexLock lock(mu_);
  if (ShuttingDown()) return false;
  session_places_.emplace(session.get(), sessions_.insert(sessions_.end(), session));
  return true;
}

// An unknown pointer is ignored, so a repeated call or one for a refused session does nothing.
void ServerCore::Unregister(Session* session) {
  // Notified under the lock: the waiter may destroy the server once the set is empty.
  base::MutexLock lock(mu_);
  if (auto place = session_places_.find(session); place != session_places_.end()) {
    sessions_.erase(place->second);
    session_places_.erase(place);
  }
  if (sessions_.empty()) cv_.notify_all();
}

bool ServerCore::waitForSessions(const base::Context& ctx) {
  // Takes mu_ before notifying so a context ending between the predicate check and the sleep still
  // wakes the waiter.
  auto wake = ctx.OnDone([this] {
    base::MutexLock lock(mu_);
    cv_.notify_all();
  });
  base::MutexLock lock(mu_);
  cv_.wait(lock, [&]() NO_THREAD_SAFETY_ANALYSIS { return sessions_.empty() || ctx.Done(); });
  return sessions_.empty();
}

// Marks shutting down, snapshots live sessions, closes the acceptor on its strand, cancels root_
// and closes idle sessions, then waits for all sessions to unregister; if ctx ends first, the rest
// are force-closed, ctx's error is returned and the I/O threads keep running.
base::Result<void> ServerCore::Shutdown(const base::Context& ctx) {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    base::MutexLock lock(mu_);
    // The exchange lets only the first call notify; later calls still redo the remaining steps.
    if (!shutting_down_.exchange(true, std::memory_order_acq_rel)) cv_.notify_all();
    for (auto& weak : sessions_) {
      if (auto session = weak.lock()) sessions.push_back(std::move(session));
    }
  }
  net::post(acceptor_.get_executor(), [this] {
    error_code ignored;
    acceptor_.close(ignored);
    accept_retry_.cancel();
  });
  root_->Cancel();
  for (auto& session : sessions) session->CloseIfIdle();
  // Dropped before waiting, so this call keeps no session alive while it waits.
  sessions.clear();

  if (!waitForSessions(ctx)) {
    {
      base::MutexLock lock(mu_);
      for (auto& weak : sessions_) {
        if (auto session = weak.lock()) sessions.push_back(std::move(session));
      }
    }
    for (auto& session : sessions) session->ForceClose();
    return *ctx.Err();
  }
  stopIo();
  return {};
}

// The threads are moved out under mu_ and joined outside it when destroyed, after ioc_.stop()
// makes each run() return despite its work guard.
void ServerCore::stopIo() {
  std::vector<std::jthread> threads;
  {
    base::MutexLock lock(mu_);
    threads = std::move(io_threads_);
  }
  ioc_.stop();
  threads.clear();
}

}  // namespace qv::http::detail
