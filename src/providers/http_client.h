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
// the body broke off (reset, time limit, early end); `body` then holds what was read.
struct HttpResponse {
  int status = 0;
  std::string body;
  std::optional<base::Error> body_error;
};

struct HttpClientOptions {
  // The overall limit per request: connecting, sending, redirects and reading the whole body.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

class HttpClient;

// One prepared GET: the address and its headers, checked. Owns its libcurl handle.
class HttpRequest {
 public:
  // Fails when a header name or value cannot be sent (empty or non-token name, CR/LF or NUL in a
  // value) or libcurl cannot allocate. Header names are written in canonical form
  // ("content-type" → "Content-Type").
  static base::Result<HttpRequest> Get(const URL& url, const std::vector<Header>& headers);

  HttpRequest(HttpRequest&&) noexcept;
  HttpRequest& operator=(HttpRequest&&) noexcept;
  ~HttpRequest();

  const URL& Address() const { return url_; }

 private:
  friend class HttpClient;
  struct Handles;
  HttpRequest(URL url, std::unique_ptr<Handles> handles);

  URL url_;
  std::unique_ptr<Handles> handles_;
};

// A libcurl client with one share handle (connection cache, TLS sessions, DNS) for all of its
// requests. Redirects are followed (http and https only), compressed bodies are accepted and the
// whole body is read into memory.
//
// Thread safety: Do may be called from any number of threads at once; the share handle's data is
// guarded by one mutex per kind of data.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request. An error means no answer arrived: connection, TLS, the time limit, or the
  // end of `ctx` (the transfer is aborted at once, also while it is stalled, and the error wraps
  // the context's error). The error chain reports a time-out as ErrorCode::kTimeout, an early end
  // of the stream as kEndOfStream and a failed system call with its errno.
  base::Result<HttpResponse> Do(const base::Context& ctx, HttpRequest& request) const;

  std::chrono::milliseconds Timeout() const { return options_.timeout; }

 private:
  struct Share;

  const HttpClientOptions options_;
  const std::unique_ptr<Share> share_;
};

}  // namespace qv::providers
