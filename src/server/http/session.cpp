#include "server/http/session.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <exception>
#include <future>
#include <limits>
#include <string_view>

#include "log/logger.h"
#include "server/http/plain_text.h"
#include "server/http/request.h"
#include "server/http/response_stream.h"
#include "server/http/server_core.h"
#include "server/http/taken_connection.h"
#include "server/http/url.h"

namespace qv::http::detail {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

constexpr uint32_t kHeaderLimit = 64 << 10;
constexpr size_t kIdleReadBytes = 4096;
constexpr size_t kDrainBufferBytes = 16 << 10;
// While a handler runs, bytes the client sends after its request (a pipelined request, stray
// bytes) are set aside, up to this much, so that a close behind them is still seen.
constexpr size_t kWatchSetAsideBytes = 64 << 10;
// How long a closing connection keeps reading what the client still sends, so that the client
// receives the answer before the close instead of a reset that may discard it.
constexpr auto kLingerTime = std::chrono::seconds(2);

constexpr const char kBadRequest[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 15\r\nConnection: close\r\n\r\n400 Bad Request";
constexpr const char kHeaderTooLarge[] =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 35\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Splits a request target into its percent-encoded path and query. An absolute target
// ("http://host/p?q", as sent to proxies) is reduced to its path.
std::pair<std::string_view, std::string_view> splitTarget(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t authority = target.find("//") + 2;
    size_t path = target.find_first_of("/?", authority);
    target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
  }
  size_t question = target.find('?');
  if (question == std::string_view::npos) return {target, {}};
  return {target.substr(0, question), target.substr(question + 1)};
}

// The client sent something that is not HTTP, as opposed to closing or timing out.
bool isParseError(error_code ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// The answer to a request of a bounded route that finds its pool full.
void refuseBusy(const Request&, ResponseWriter& w, const base::ContextPtr&) {
  w.SetHeader("Retry-After", "1");
  WritePlainTextError(w, 503, "too many requests of this kind at once, try again shortly");
}

struct Exchange {
  Request request;
  base::ContextPtr ctx;
  std::unique_ptr<ResponseStream> writer;
};

}  // namespace

Session::Session(net::ip::tcp::socket socket, ServerCore& core)
    : core_(core), stream_(std::move(socket)) {}

Session::~Session() = default;

Session::Membership::~Membership() {
  if (core != nullptr) core->Unregister(session);
}

void Session::Start() {
  if (!core_.Register(shared_from_this())) return;  // the socket closes with this object
  membership_.core = &core_;
  membership_.session = this;
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readRequest(true); });
}

void Session::CloseIfIdle() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->state_ == State::kIdle) self->close();
  });
}

bool Session::CloseForRoom() {
  if (!idle_.load(std::memory_order_relaxed) || closing_for_room_.exchange(true)) return false;
  CloseIfIdle();
  return true;
}

void Session::ForceClose() {
  net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
}

void Session::Send(std::vector<net::const_buffer> buffers, WriteDone done) {
  net::post(stream_.get_executor(), [self = shared_from_this(), buffers = std::move(buffers),
                                     done = std::move(done)]() mutable {
    if (self->state_ == State::kClosed) {
      done(net::error::not_connected);
      return;
    }
    self->stream_.expires_after(self->core_.Options().write_timeout);
    net::async_write(self->stream_, buffers, [self, done = std::move(done)](error_code ec, size_t) {
      if (ec) {
        // The client is gone or stopped reading: the handler's work is moot.
        if (self->exchange_ctx_) self->exchange_ctx_->Cancel();
        self->close();
      } else {
        self->stream_.expires_never();
      }
      done(ec);
    });
  });
}

bool Session::ServerShuttingDown() const {
  return core_.ShuttingDown();
}

void Session::EndExchange(bool keep_alive) {
  net::post(stream_.get_executor(),
            [self = shared_from_this(), keep_alive] { self->onExchangeEnd(keep_alive); });
}

base::Result<TakenConnection> Session::TakeConnection() {
  auto taken = std::make_shared<std::promise<base::Result<TakenConnection>>>();
  std::future<base::Result<TakenConnection>> result = taken->get_future();
  net::post(stream_.get_executor(),
            [self = shared_from_this(), taken] { taken->set_value(self->takeOnStrand()); });
  return result.get();
}

base::Result<TakenConnection> Session::takeOnStrand() {
  if (state_ != State::kHandling) return base::Error("take connection: connection closed");
  stopWatch();
  // From here on the session only waits for its handler to return; every path that would touch
  // the socket sees kClosed first.
  setState(State::kClosed);
  std::string buffered(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  buffer_.clear();
  return TakenConnection{stream_.release_socket(), std::move(request_head_), std::move(buffered)};
}

void Session::readRequest(bool first) {
  if (state_ == State::kClosed) return;
  if (buffer_.size() > 0) {
    // Pipelined: the next request has begun already.
    setState(State::kReading);
    stream_.expires_after(core_.Options().request_read_timeout);
    readHeader();
    return;
  }
  setState(State::kIdle);
  if (core_.ShuttingDown()) {
    close();
    return;
  }
  stream_.expires_after(first ? core_.Options().request_read_timeout
                              : core_.Options().idle_timeout);
  stream_.async_read_some(
      buffer_.prepare(kIdleReadBytes),
      [self = shared_from_this()](error_code ec, size_t bytes) { self->onIdleRead(ec, bytes); });
}

void Session::onIdleRead(error_code ec, size_t bytes) {
  if (ec || state_ == State::kClosed) {
    close();
    return;
  }
  buffer_.commit(bytes);
  setState(State::kReading);
  stream_.expires_after(core_.Options().request_read_timeout);
  readHeader();
}

void Session::readHeader() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  // The body limit is checked once the head is in, so that a request with too large a body still
  // reaches its handler (to be answered) instead of failing while its head is parsed. (Not
  // boost::none: Beast 1.74 compares a length against the optional, and any value is > none.)
  parser_->body_limit(std::numeric_limits<uint64_t>::max());
  bhttp::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](error_code ec, size_t) { self->onHeader(ec); });
}

void Session::onHeader(error_code ec) {
  if (state_ == State::kClosed) return;
  if (ec == bhttp::error::header_limit) return answerMalformed(kHeaderTooLarge);
  if (isParseError(ec)) return answerMalformed(kBadRequest);
  if (ec) {
    close();  // timed out, or the client closed or reset the connection
    return;
  }
  const auto limit = core_.Options().body_limit;
  if (auto length = parser_->content_length(); length && *length > limit) return dispatch(true);
  if (parser_->is_done()) return dispatch(false);
  parser_->body_limit(limit);
  auto read_body = [self = shared_from_this()] {
    bhttp::async_read(self->stream_, self->buffer_, *self->parser_,
                      [self](error_code ec, size_t) { self->onBody(ec); });
  };
  auto expect = parser_->get()[bhttp::field::expect];
  if (beast::iequals(expect, "100-continue")) {
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this(), read_body](error_code ec, size_t) {
                       if (ec) return self->close();
                       read_body();
                     });
    return;
  }
  read_body();
}

void Session::onBody(error_code ec) {
  if (state_ == State::kClosed) return;
  if (ec == bhttp::error::body_limit) return dispatch(true);
  if (isParseError(ec)) return answerMalformed(kBadRequest);
  if (ec) {
    close();
    return;
  }
  dispatch(false);
}

void Session::answerMalformed(const char* response) {
  setState(State::kHandling);
  stream_.expires_after(core_.Options().write_timeout);
  net::async_write(stream_, net::buffer(response, std::char_traits<char>::length(response)),
                   [self = shared_from_this()](error_code ec, size_t) {
                     if (ec) return self->close();
                     self->unread_input_ = true;
                     self->closeGracefully();
                   });
}

void Session::dispatch(bool body_too_large) {
  stream_.expires_never();
  auto& message = parser_->get();
  const std::string_view target(message.target().data(), message.target().size());
  auto [raw_path, raw_query] = splitTarget(target);
  std::optional<std::string> path = PathUnescape(raw_path);
  if (!path) return answerMalformed(kBadRequest);

  // HTTP/1.1 requires exactly one Host; two would let their order decide which one is checked.
  const size_t hosts = message.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && message.version() >= 11)) return answerMalformed(kBadRequest);

  auto exchange = std::make_shared<Exchange>();
  Request& req = exchange->request;
  req.method = std::string(message.method_string());
  req.target = std::string(target);
  req.raw_path = std::string(raw_path);
  req.path = std::move(*path);
  req.raw_query = std::string(raw_query);
  for (const auto& field : message) {
    req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  req.body_too_large = body_too_large;
  unread_input_ = body_too_large;
  if (!body_too_large) req.body = std::move(message.body());

  ResponseStream::RequestTraits traits;
  traits.head = message.method() == bhttp::verb::head;
  traits.http11 = message.version() >= 11;
  traits.keep_alive = message.keep_alive() && !body_too_large && !core_.ShuttingDown();
  request_head_ = parser_->release();
  parser_.reset();

  setState(State::kHandling);
  exchange->ctx = base::Context::WithCancel(core_.Root());
  exchange->writer = std::make_unique<ResponseStream>(shared_from_this(), traits);
  exchange_ctx_ = exchange->ctx;
  startWatch();

  // Runs `handler` for the exchange on a pool thread, then ends the exchange.
  auto run = [self = shared_from_this(), exchange](const Handler& handler) {
    bool keep_alive = false;
    try {
      handler(exchange->request, *exchange->writer, exchange->ctx);
      keep_alive = exchange->writer->Finish();
    } catch (const std::exception& e) {
      log::Errf("HTTP handler for {} {} failed: {}", exchange->request.method,
                exchange->request.path, e.what());
      exchange->writer->Abort();
      (void)exchange->writer->Finish();
    }
    // The writer holds the session; release it before the session may finish.
    exchange->writer.reset();
    self->EndExchange(keep_alive);
  };
  if (HandlerPool* bounded = core_.BoundedPool(); bounded && core_.IsBoundedRoute(req.path)) {
    if (bounded->TrySubmit([this, run] { run(core_.RequestHandler()); })) return;
    // Full: refused at once, on a thread of the common pool, which the refusal holds briefly.
    core_.Pool().Submit([run] { run(refuseBusy); });
    return;
  }
  core_.Pool().Submit([this, run] { run(core_.RequestHandler()); });
}

void Session::onExchangeEnd(bool keep_alive) {
  stopWatch();
  if (exchange_ctx_) {
    exchange_ctx_->Cancel();  // releases its link to the root
    exchange_ctx_.reset();
  }
  if (state_ == State::kClosed) return;
  if (keep_alive && !core_.ShuttingDown()) {
    readRequest(false);
  } else {
    closeGracefully();
  }
}

void Session::startWatch() {
  watching_ = true;
  ++watch_generation_;
  armWatch();
}

void Session::armWatch() {
  stream_.socket().async_wait(net::ip::tcp::socket::wait_read,
                              [self = shared_from_this(), generation = watch_generation_](
                                  error_code ec) { self->onWatch(ec, generation); });
}

void Session::onWatch(error_code ec, uint64_t generation) {
  if (!watching_ || generation != watch_generation_) return;
  if (!ec) {
    if (buffer_.size() >= kWatchSetAsideBytes) {
      watching_ = false;  // a client that keeps sending this much is there
      return;
    }
    // Whatever the client sent is set aside for the next request; the read that finds the end
    // of the stream or a reset finds the client gone.
    const size_t room = std::min(kIdleReadBytes, kWatchSetAsideBytes - buffer_.size());
    ssize_t n =
        ::recv(stream_.socket().native_handle(), buffer_.prepare(room).data(), room, MSG_DONTWAIT);
    if (n > 0) buffer_.commit(static_cast<size_t>(n));
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
      armWatch();
      return;
    }
  }
  watching_ = false;
  if (exchange_ctx_) exchange_ctx_->Cancel();
}

void Session::stopWatch() {
  if (!watching_) return;
  watching_ = false;
  error_code ignored;
  stream_.socket().cancel(ignored);
}

void Session::closeGracefully() {
  if (state_ == State::kClosed) return;
  if (!unread_input_ && buffer_.size() == 0) {
    close();
    return;
  }
  error_code ignored;
  stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  drain_buffer_ = std::make_unique<char[]>(kDrainBufferBytes);
  stream_.expires_after(kLingerTime);
  drain();
}

void Session::drain() {
  stream_.async_read_some(net::buffer(drain_buffer_.get(), kDrainBufferBytes),
                          [self = shared_from_this()](error_code ec, size_t) {
                            if (ec) return self->close();
                            self->drain();
                          });
}

void Session::close() {
  if (state_ == State::kClosed) return;
  setState(State::kClosed);
  watching_ = false;
  error_code ignored;
  stream_.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  stream_.close();
}

}  // namespace qv::http::detail
