#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "fake_provider/query_params.h"

namespace qv::fake {

// One parsed HTTP request as the handlers see it.
struct HttpRequest {
  std::string method;
  std::string target;           // path and query exactly as received
  std::string path;             // the target before "?", still percent-encoded
  QueryParams query;            // decoded query values
  std::string authorization;    // the Authorization header, or ""
  std::string accept_encoding;  // the Accept-Encoding header, or ""
  std::string body;
};

// A complete answer. An empty content_type sends no Content-Type header (204).
struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  // Headers beside Content-Type and the framing ones (Retry-After, Content-Encoding).
  std::vector<std::pair<std::string, std::string>> headers;
};

// How the connection delivers an answer: whole, or broken in one of these ways.
enum class Delivery { kNormal, kStall, kSlow, kResetMidBody, kTruncate };

struct Reply {
  HttpResponse response;
  Delivery delivery = Delivery::kNormal;
  std::chrono::milliseconds delay{0};
  bool chunked = false;  // Transfer-Encoding: chunked instead of Content-Length
};

}  // namespace qv::fake
