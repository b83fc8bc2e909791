/*
 * Checks addresses with libcurl's URL parser, compares their origins and masks API keys in their
 * query strings. Each parse owns its CURLU handle through a unique_ptr with CurlUrlDeleter, so
 * every early return frees it, and partOf copies each part before calling curl_free. RedactURL
 * scans the raw text without libcurl, so everything outside the masked values stays byte for byte.
 */
#include "providers/url.h"

#include <curl/curl.h>

#include <memory>

#include "base/text.h"

namespace qv::providers {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// Folds case for ASCII letters only; strings of different lengths never match.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string lowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// One part of a parsed address, or nothing when libcurl has none for it.
std::optional<std::string> partOf(CURLU* handle, CURLUPart part, unsigned int flags = 0) {
  char* value = nullptr;
  if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr)
    return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

std::optional<Origin> OriginOf(std::string_view address) {
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string owned(address);
  // Without CURLU_GUESS_SCHEME a relative or scheme-less address fails here.
  if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  std::optional<std::string> scheme = partOf(handle.get(), CURLUPART_SCHEME);
  std::optional<std::string> host = partOf(handle.get(), CURLUPART_HOST);
  std::optional<std::string> port = partOf(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || host->empty()) return std::nullopt;
  Origin origin{lowerCase(std::move(*scheme)), lowerCase(std::move(*host)), 0};
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  // Accepts decimal digits only: "8443" builds 8, 84, 844, 8443, and any other character refuses
  // the address.
  for (char c : *port) {
    if (c < '0' || c > '9') return std::nullopt;
    origin.port = origin.port * 10 + (c - '0');
  }
  return origin;
}

bool SameOrigin(std::string_view a, std::string_view b) {
  const std::optional<Origin> first = OriginOf(a);
  // If the first address fails, the result is false without parsing the second; if only the second
  // fails, an empty optional never equals a filled one.
  return first && first == OriginOf(b);
}

base::Result<URL> URL::Parse(std::string_view text) {
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle) return base::Error("out of memory");
  const std::string owned(text);
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), 0); rc != CURLUE_OK) {
    return base::Error(curl_url_strerror(rc));
  }
  const std::optional<std::string> scheme = partOf(handle.get(), CURLUPART_SCHEME);
  if (!scheme) return base::Error("no scheme in the URL");
  if (*scheme != "http" && *scheme != "https") {
    return base::Error(fmt::format("unsupported protocol scheme {}", base::Quote(*scheme)));
  }
  // Keeps the caller's text, not libcurl's normalised form.
  return URL(owned);
}

std::string URL::Redacted() const {
  return RedactURL(text_);
}

std::string RedactURL(std::string_view address) {
  const std::size_t query_start = address.find('?');
  if (query_start == std::string_view::npos) return std::string(address);
  const std::size_t fragment_start = address.find('#', query_start);
  const std::size_t query_end =
      fragment_start == std::string_view::npos ? address.size() : fragment_start;

  std::string out(address.substr(0, query_start + 1));
  std::size_t pos = query_start + 1;
  // Each pass copies or masks one pair up to the next '&' or the end of the query. The <= visits a
  // trailing empty pair, so "?a=1&" comes back as "?a=1&".
  while (pos <= query_end) {
    std::size_t pair_end = address.find('&', pos);
    if (pair_end == std::string_view::npos || pair_end > query_end) pair_end = query_end;
    const std::string_view pair = address.substr(pos, pair_end - pos);
    const std::size_t eq = pair.find('=');
    // Only a pair with '=' is masked, and the key keeps its spelling: "apiKey=x" becomes
    // "apiKey=REDACTED", while a bare "apikey" stays.
    if (eq != std::string_view::npos && equalsIgnoringCase(pair.substr(0, eq), "apikey")) {
      out.append(pair.substr(0, eq + 1)).append(kRedactedValue);
    } else {
      out.append(pair);
    }
    if (pair_end < query_end) out.push_back('&');
    pos = pair_end + 1;
  }
  // Adds the fragment from its '#', or nothing when there is none.
  out.append(address.substr(query_end));
  return out;
}

}  // namespace qv::providers
