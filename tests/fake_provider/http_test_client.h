#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace qv::fake::testing {

struct Fetched {
  CURLcode code = CURLE_OK;  // the transfer's outcome
  long status = 0;           // HTTP status, 0 when none arrived
  std::string body;          // whatever body bytes arrived
  std::string content_type;
  int body_chunks = 0;       // how many separate reads delivered the body
  long new_connections = 0;  // connections libcurl opened for this transfer
  std::vector<std::pair<std::string, std::string>> headers;  // as received, names lowercased

  // The value of the header `name` (lowercase), or "" when it was not sent.
  std::string Header(const std::string& name) const;
};

// A libcurl easy handle that keeps its connection between requests, the way the service's
// provider client does.
class HttpTestClient {
 public:
  HttpTestClient();
  ~HttpTestClient();
  HttpTestClient(const HttpTestClient&) = delete;
  HttpTestClient& operator=(const HttpTestClient&) = delete;

  Fetched Get(const std::string& url, const std::vector<std::string>& headers = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(30));
  Fetched Send(const std::string& method, const std::string& url, const std::string& body);
  // Offer every content coding libcurl can decode, and hand back decoded bodies.
  void DecodeContent(bool on);

 private:
  CURL* curl_;
};

// GET with "Authorization: Bearer <key>".
Fetched GetPolygon(HttpTestClient& client, const std::string& url,
                   const std::string& key = "test-polygon-key");

}  // namespace qv::fake::testing
