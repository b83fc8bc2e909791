#include "providers/url.h"

#include <curl/curl.h>

#include <memory>

#include "base/text.h"

namespace qv::providers {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

base::Result<URL> URL::Parse(std::string_view text) {
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle) return base::Error("out of memory");
  const std::string owned(text);
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), 0); rc != CURLUE_OK) {
    return base::Error(curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return base::Error("no scheme in the URL");
  }
  const std::string scheme_text(scheme);
  curl_free(scheme);
  if (scheme_text != "http" && scheme_text != "https") {
    return base::Error(fmt::format("unsupported protocol scheme {}", base::Quote(scheme_text)));
  }
  return URL(owned);
}

std::string URL::Redacted() const { return RedactURL(text_); }

std::string RedactURL(std::string_view address) {
  const std::size_t query_start = address.find('?');
  if (query_start == std::string_view::npos) return std::string(address);
  const std::size_t fragment_start = address.find('#', query_start);
  const std::size_t query_end = fragment_start == std::string_view::npos ? address.size() : fragment_start;

  std::string out(address.substr(0, query_start + 1));
  std::size_t pos = query_start + 1;
  while (pos <= query_end) {
    std::size_t pair_end = address.find('&', pos);
    if (pair_end == std::string_view::npos || pair_end > query_end) pair_end = query_end;
    const std::string_view pair = address.substr(pos, pair_end - pos);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && equalsIgnoringCase(pair.substr(0, eq), "apikey")) {
      out.append(pair.substr(0, eq + 1)).append(kRedactedValue);
    } else {
      out.append(pair);
    }
    if (pair_end < query_end) out.push_back('&');
    pos = pair_end + 1;
  }
  out.append(address.substr(query_end));
  return out;
}

}  // namespace qv::providers
