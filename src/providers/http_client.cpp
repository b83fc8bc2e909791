#include "providers/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/mutex.h"
#include "base/text.h"

namespace qv::providers {
namespace {

// libcurl's global state must be set up once before any thread uses it.
void ensureCurlInitialised() {
  static const bool initialised = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)initialised;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

std::string canonicalHeaderKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

base::Result<void> checkHeader(const Header& header) {
  if (header.Key.empty()) return base::Error("invalid header field name \"\"");
  for (char c : header.Key) {
    if (!isTokenChar(c)) return base::Error(fmt::format("invalid header field name {}", base::Quote(header.Key)));
  }
  for (char c : header.Value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return base::Error(fmt::format("invalid header field value for {}", base::Quote(header.Key)));
    }
  }
  return {};
}

// The OS error text in the lower-case form network errors are usually quoted in
// ("connection reset by peer"), which keeps texts comparable across platforms.
std::string errnoText(int errnum) {
  std::array<char, 128> buffer{};
  const char* text = strerror_r(errnum, buffer.data(), buffer.size());
  std::string out(text);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

bool containsIgnoringCase(std::string_view text, std::string_view part) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

// Turns a failed transfer into an error whose chain says what kind of failure it was.
base::Error transferError(CURLcode code, long os_errno, const char* error_buffer) {
  const std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return base::Error(detail, base::ErrorCode::kTimeout);
  }
  if (code == CURLE_PARTIAL_FILE || code == CURLE_GOT_NOTHING) {
    return base::Error(detail + ": unexpected EOF", base::ErrorCode::kEndOfStream);
  }
  if (os_errno != 0) {
    const int errnum = static_cast<int>(os_errno);
    const std::string reason = errnoText(errnum);
    if (containsIgnoringCase(detail, reason)) return base::Error::FromErrno(detail, errnum);
    return base::Error::FromErrno(detail + ": " + reason, errnum);
  }
  return base::Error(detail);
}

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Aborts a transfer from inside libcurl once the context has ended; the multi loop below also
// checks, so this only matters while libcurl runs without returning to it.
int abortWhenDone(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const base::Context*>(user)->Done() ? 1 : 0;
}

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// HttpRequest

struct HttpRequest::Handles {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  ~Handles() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }
};

HttpRequest::HttpRequest(URL url, std::unique_ptr<Handles> handles)
    : url_(std::move(url)), handles_(std::move(handles)) {}
HttpRequest::HttpRequest(HttpRequest&&) noexcept = default;
HttpRequest& HttpRequest::operator=(HttpRequest&&) noexcept = default;
HttpRequest::~HttpRequest() = default;

base::Result<HttpRequest> HttpRequest::Get(const URL& url, const std::vector<Header>& headers) {
  ensureCurlInitialised();
  auto handles = std::make_unique<Handles>();
  for (const Header& header : headers) {
    QV_RETURN_IF_ERROR(checkHeader(header));
    const std::string line = canonicalHeaderKey(header.Key) + ": " + header.Value;
    curl_slist* appended = curl_slist_append(handles->headers, line.c_str());
    if (appended == nullptr) return base::Error("out of memory while adding headers");
    handles->headers = appended;
  }
  handles->easy = curl_easy_init();
  if (handles->easy == nullptr) return base::Error("cannot create a libcurl handle");
  if (curl_easy_setopt(handles->easy, CURLOPT_URL, url.String().c_str()) != CURLE_OK) {
    return base::Error(fmt::format("invalid URL {}", base::Quote(url.Redacted())));
  }
  curl_easy_setopt(handles->easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handles->easy, CURLOPT_HTTPHEADER, handles->headers);
  return HttpRequest(url, std::move(handles));
}

// ---------------------------------------------------------------------------------------------
// HttpClient

struct HttpClient::Share {
  CURLSH* handle = nullptr;
  std::array<base::Mutex, CURL_LOCK_DATA_LAST> mutexes;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(user)->mutexes[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(user)->mutexes[static_cast<std::size_t>(data)].unlock();
  }

  Share() {
    handle = curl_share_init();
    if (handle == nullptr) return;
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~Share() {
    if (handle != nullptr) curl_share_cleanup(handle);
  }
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(options), share_((ensureCurlInitialised(), std::make_unique<Share>())) {}

HttpClient::~HttpClient() = default;

base::Result<HttpResponse> HttpClient::Do(const base::Context& ctx, HttpRequest& request) const {
  CURL* easy = request.handles_->easy;
  HttpResponse response;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  curl_easy_setopt(easy, CURLOPT_SHARE, share_->handle);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &appendBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer.data());
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &abortWhenDone);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &ctx);

  const std::string where = fmt::format("Get {}", base::Quote(request.Address().Redacted()));
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
    return base::Error(where + ": cannot start the transfer");
  }

  CURLcode result = CURLE_OK;
  bool finished = false;
  {
    // The transfer runs in this thread; the end of the context wakes its poll at once, whether
    // bytes are flowing or the peer has gone silent.
    CURLM* raw_multi = multi.get();
    base::Context::Registration wake = ctx.OnDone([raw_multi] { curl_multi_wakeup(raw_multi); });
    while (!ctx.Done()) {
      int running = 0;
      if (CURLMcode code = curl_multi_perform(raw_multi, &running); code != CURLM_OK) {
        curl_multi_remove_handle(raw_multi, easy);
        return base::Error(fmt::format("{}: {}", where, curl_multi_strerror(code)));
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(raw_multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
          result = message->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;
      curl_multi_poll(raw_multi, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(multi.get(), easy);

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);

  if (!finished || (result == CURLE_ABORTED_BY_CALLBACK && ctx.Done())) {
    return base::Errorf("{}: {}", where, ctx.Err().value_or(base::Canceled()));
  }
  if (result == CURLE_OK) return response;

  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  base::Error failure = base::Errorf("{}: {}", where, transferError(result, os_errno, error_buffer.data()));
  // A status line arrived, so the failure broke off the body rather than the exchange.
  if (response.status > 0) {
    response.body_error = std::move(failure);
    return response;
  }
  return failure;
}

}  // namespace qv::providers
