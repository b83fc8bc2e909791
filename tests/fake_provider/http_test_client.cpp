/*
 * Runs HTTP requests for the tests through one long-lived libcurl easy handle and returns
 * everything a test checks as a Fetched. Get and Send set their options on the shared handle and
 * hand it to perform, which installs the header and body callbacks, runs the transfer, and reads
 * the status, content type and connect count. Because the handle keeps its options between calls,
 * each call resets what it depends on: Get forces a plain GET, and Send clears its custom method
 * and body afterwards. Reusing the handle also keeps the connection open.
 */
#include "http_test_client.h"

#include <cctype>
#include <string_view>

namespace qv::fake::testing {
namespace {

// Returning size * count tells libcurl every byte was taken; any other value makes it abort the
// transfer with a write error. Each call counts as one chunk, which is how the slow-fault test
// sees a body delivered in pieces.
size_t appendBody(char* data, size_t size, size_t count, void* user) {
  auto* fetched = static_cast<Fetched*>(user);
  fetched->body.append(data, size * count);
  ++fetched->body_chunks;
  return size * count;
}

size_t appendHeader(char* data, size_t size, size_t count, void* user) {
  auto* fetched = static_cast<Fetched*>(user);
  std::string_view line(data, size * count);
  // A status line starts a new header block, for example after an interim response, so only the
  // final response's headers are kept. Lines without a colon, such as the status line and the
  // blank line that ends the block, are never stored.
  if (line.starts_with("HTTP/")) fetched->headers.clear();  // a new status line
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    // Names are lowercased here, so Header() finds "retry-after" whatever casing the server sent.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    fetched->headers.emplace_back(std::move(name), std::string(value));
  }
  return size * count;
}

Fetched perform(CURL* curl, curl_slist* headers) {
  Fetched fetched;
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &fetched);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fetched);
  // The info fields are read even when the transfer failed. After a timeout or reset, status keeps
  // any code that had already arrived, and stays 0 if none did.
  fetched.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &fetched.status);
  char* type = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
    fetched.content_type = type;
  }
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &fetched.new_connections);
  curl_slist_free_all(headers);
  return fetched;
}

}  // namespace

// Linear search that returns the first match; the name must already be lowercase to match.
std::string Fetched::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return "";
}

HttpTestClient::HttpTestClient() : curl_(curl_easy_init()) {}
HttpTestClient::~HttpTestClient() {
  curl_easy_cleanup(curl_);
}

Fetched HttpTestClient::Get(const std::string& url, const std::vector<std::string>& headers,
                            std::chrono::milliseconds timeout) {
  curl_slist* list = nullptr;
  for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  // The limit covers the whole transfer, which is how a stall fault ends as
  // CURLE_OPERATION_TIMEDOUT. NOSIGNAL keeps libcurl from using signals for timeouts, which
  // matters when clients run on several threads.
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  return perform(curl_, list);
}

Fetched HttpTestClient::Send(const std::string& method, const std::string& url,
                             const std::string& body) {
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  Fetched fetched = perform(curl_, list);
  // libcurl keeps only the pointer to POSTFIELDS, so both settings are cleared before body goes
  // out of scope. Clearing CUSTOMREQUEST matters because it would otherwise override the method of
  // the next Get.
  curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, nullptr);
  return fetched;
}

void HttpTestClient::DecodeContent(bool on) {
  // An empty string asks libcurl to offer and decode every encoding it supports; nullptr turns
  // automatic decoding off.
  curl_easy_setopt(curl_, CURLOPT_ACCEPT_ENCODING, on ? "" : nullptr);
}

Fetched GetPolygon(HttpTestClient& client, const std::string& url, const std::string& key) {
  return client.Get(url, {"Authorization: Bearer " + key});
}

}  // namespace qv::fake::testing
