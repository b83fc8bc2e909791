#include "server/http/response_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/status.hpp>

#include "server/http/session.h"
#include "server/http/taken_connection.h"
#include "server/http/url.h"

namespace qv::http::detail {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kFinalChunk = "0\r\n\r\n";
constexpr std::string_view kCrlf = "\r\n";

// Headers the server writes itself from how the body is sent.
bool framingHeader(std::string_view name) {
  return EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding") ||
         EqualsIgnoreCase(name, "Connection");
}

// A header value never ends the header line early.
void appendFieldText(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

base::Error writeError(boost::system::error_code ec) {
  if (ec == boost::beast::error::timeout) return base::Error("write response: timed out");
  return base::Error("write response: " + ec.message());
}

}  // namespace

ResponseStream::ResponseStream(std::shared_ptr<Session> session, RequestTraits traits)
    : session_(std::move(session)), traits_(traits), keep_alive_(traits.keep_alive) {}

ResponseStream::~ResponseStream() {
  // A write in flight reads the buffers and completes into mu_: wait for it.
  (void)waitSent();
}

void ResponseStream::SetStatus(int status) {
  // A code that cannot go on a status line is a handler bug; answer it as a server error.
  if (!committed_) status_ = status >= 100 && status <= 999 ? status : 500;
}

void ResponseStream::SetHeader(std::string_view name, std::string_view value) {
  if (committed_) return;
  RemoveHeader(name);
  headers_.emplace_back(name, value);
}

void ResponseStream::RemoveHeader(std::string_view name) {
  if (committed_) return;
  std::erase_if(headers_, [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
}

void ResponseStream::DiscardBody() {
  if (!committed_) filling_.clear();
}

void ResponseStream::Abort() {
  aborted_ = true;
  if (!failed_) failed_ = base::Error("response aborted");
}

base::Result<TakenConnection> ResponseStream::TakeConnection() {
  if (taken_) return base::Error("take connection: already taken");
  if (committed_) return base::Error("take connection: response already committed");
  if (failed_) return *failed_;
  base::Result<TakenConnection> taken = session_->TakeConnection();
  // Whether or not it worked, this response can no longer be sent.
  taken_ = true;
  failed_ = base::Error("connection taken over by the handler");
  return taken;
}

bool ResponseStream::statusWithoutBody() const {
  return status_ < 200 || status_ == 204 || status_ == 304;
}

bool ResponseStream::bodyless() const {
  return traits_.head || statusWithoutBody();
}

std::string ResponseStream::head(std::optional<size_t> content_length) const {
  std::string out;
  out.reserve(256);
  auto known = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status_)));
  std::string_view reason(known.data(), known.size());
  if (reason == "<unknown-status>") reason = "";
  fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", status_, reason);
  for (const auto& [name, value] : headers_) {
    if (framingHeader(name)) continue;
    appendFieldText(out, name);
    out.append(": ");
    appendFieldText(out, value);
    out.append(kCrlf);
  }
  if (content_length) {
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", *content_length);
  } else if (committed_ && traits_.http11 && !statusWithoutBody()) {
    out.append("Transfer-Encoding: chunked\r\n");
  }
  if (!keep_alive_ || session_->ServerShuttingDown()) {
    out.append("Connection: close\r\n");
  } else if (!traits_.http11) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append(kCrlf);
  return out;
}

void ResponseStream::startSend(std::vector<std::pair<const char*, size_t>> pieces) {
  std::vector<boost::asio::const_buffer> buffers;
  buffers.reserve(pieces.size());
  for (const auto& [data, size] : pieces) {
    if (size > 0) buffers.emplace_back(data, size);
  }
  {
    base::MutexLock lock(mu_);
    in_flight_ = true;
  }
  session_->Send(std::move(buffers), [this](boost::system::error_code ec) {
    // Notified under the lock: the handler thread may destroy this object as soon as it sees
    // the write done.
    base::MutexLock lock(mu_);
    in_flight_ = false;
    if (ec && !write_error_) write_error_ = writeError(ec);
    cv_.notify_all();
  });
}

base::Result<void> ResponseStream::waitSent() {
  base::MutexLock lock(mu_);
  cv_.wait(lock, [&]() NO_THREAD_SAFETY_ANALYSIS { return !in_flight_; });
  if (write_error_) return *write_error_;
  return {};
}

// Commits on first use and hands the held bytes to the session as one chunk; returns once the
// previous chunk is out, not this one.
base::Result<void> ResponseStream::sendHeld() {
  if (auto sent = waitSent(); !sent.ok()) {
    failed_ = sent.error();
    return sent;
  }
  std::swap(filling_, sending_);
  filling_.clear();
  prefix_.clear();
  if (!committed_) {
    committed_ = true;
    // Without chunked encoding the end of the body is the end of the connection.
    if (!traits_.http11) keep_alive_ = false;
    prefix_ = head(std::nullopt);
  }
  if (bodyless()) {
    startSend({{prefix_.data(), prefix_.size()}});
    return {};
  }
  std::string_view suffix;
  if (traits_.http11) {
    fmt::format_to(std::back_inserter(prefix_), "{:x}\r\n", sending_.size());
    suffix = kCrlf;
  }
  startSend({{prefix_.data(), prefix_.size()},
             {sending_.data(), sending_.size()},
             {suffix.data(), suffix.size()}});
  return {};
}

base::Result<void> ResponseStream::Write(std::string_view bytes) {
  if (failed_) return *failed_;
  while (!bytes.empty()) {
    // Grows by doubling up to the full buffer, so a small answer never pays for a large one.
    const size_t wanted = std::min(kResponseBufferBytes, filling_.size() + bytes.size());
    if (wanted > filling_.capacity()) {
      filling_.reserve(std::min(kResponseBufferBytes, std::max(wanted, 2 * filling_.capacity())));
    }
    size_t n = std::min(bytes.size(), kResponseBufferBytes - filling_.size());
    filling_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (filling_.size() == kResponseBufferBytes) QV_RETURN_IF_ERROR(sendHeld());
  }
  return {};
}

base::Result<void> ResponseStream::Flush() {
  if (failed_) return *failed_;
  if (!committed_ || filling_.empty()) return {};
  return sendHeld();
}

bool ResponseStream::Finish() {
  if (aborted_ || failed_ || taken_) {
    (void)waitSent();
    return false;
  }
  if (!committed_) {
    prefix_ = head(statusWithoutBody() ? std::nullopt : std::optional(filling_.size()));
    committed_ = true;
    if (bodyless()) {
      startSend({{prefix_.data(), prefix_.size()}});
    } else {
      startSend({{prefix_.data(), prefix_.size()}, {filling_.data(), filling_.size()}});
    }
    return waitSent().ok() && keep_alive_;
  }
  if (!waitSent().ok()) return false;
  if (bodyless()) return keep_alive_;
  if (!traits_.http11) {
    startSend({{filling_.data(), filling_.size()}});
    (void)waitSent();
    return false;
  }
  prefix_.clear();
  if (!filling_.empty()) fmt::format_to(std::back_inserter(prefix_), "{:x}\r\n", filling_.size());
  startSend({{prefix_.data(), prefix_.size()},
             {filling_.data(), filling_.size()},
             {filling_.empty() ? "" : kCrlf.data(), filling_.empty() ? 0 : kCrlf.size()},
             {kFinalChunk.data(), kFinalChunk.size()}});
  return waitSent().ok() && keep_alive_;
}

}  // namespace qv::http::detail
