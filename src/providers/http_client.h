#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "providers/url.h"

namespace qv::providers {

// One HTTP header.
struct Header {
  std::string Key;
  std::string Value;
};

// What came back from a server. `body_error` is set when the status line and headers arrived but
// the body broke off (reset, time limit, early end); `body` then holds what was read, decoded when
// the server compressed it. `retry_after` and `content_encoding` are those headers of the answer as
// sent, or empty.
struct HttpResponse {
  int status = 0;
  std::string body;
  std::optional<base::Error> body_error;
  std::string retry_after;
  std::string content_encoding;
};

struct HttpClientOptions {
  // The overall limit per request: connecting, sending, redirects and reading the whole body.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

// One prepared GET: the address and its header lines, checked. A plain value; the client sends it
// on a handle of its own.
class HttpRequest {
 public:
  // Fails when a header name or value cannot be sent (empty or non-token name, CR/LF or NUL in a
  // value). Header names are written in canonical form ("content-type" → "Content-Type").
  static base::Result<HttpRequest> Get(const URL& url, const std::vector<Header>& headers);

  const URL& Address() const { return url_; }
  // "Name: value", in the order given.
  const std::vector<std::string>& HeaderLines() const { return header_lines_; }

 private:
  HttpRequest(URL url, std::vector<std::string> header_lines)
      : url_(std::move(url)), header_lines_(std::move(header_lines)) {}

  URL url_;
  std::vector<std::string> header_lines_;
};

// A libcurl client. Its requests share one DNS cache and one TLS session cache; connections are
// never shared between threads: each transfer runs on a pooled handle that owns its connections
// and keeps them open for the next request that takes the handle. Redirects are followed (http and
// https only), every compression libcurl supports is offered and decoded, and the whole body is
// read into memory.
//
// Thread safety: Do may be called from any number of threads at once. A pooled handle is used by
// one thread at a time (the pool's mutex hands it over); the shared caches are guarded by one
// mutex per kind of data.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request. An error means no answer arrived: connection, name lookup, TLS, the time
  // limit, or the end of `ctx` (the transfer is aborted at once, also while it is stalled, and the
  // error wraps the context's error). The error chain reports a time-out as ErrorCode::kTimeout,
  // a host name that did not resolve as kNameResolution, an early end of the stream as
  // kEndOfStream and a failed system call with its errno.
  base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& request) const;

  std::chrono::milliseconds Timeout() const { return options_.timeout; }

 private:
  struct Share;
  struct Transfer;
  class HandlePool;

  const HttpClientOptions options_;
  // The pool's handles use the share, so the pool is declared after it and destroyed before it.
  const std::unique_ptr<Share> share_;
  const std::unique_ptr<HandlePool> pool_;
};

}  // namespace qv::providers
