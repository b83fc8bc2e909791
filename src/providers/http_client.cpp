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
    if (!isTokenChar(c))
      return base::Error(fmt::format("invalid header field name {}", base::Quote(header.Key)));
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
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z')
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

bool containsIgnoringCase(std::string_view text, std::string_view part) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

// Turns a failed transfer into an error whose chain says what kind of failure it was.
base::Error transferError(CURLcode code, long os_errno, const char* error_buffer) {
  const std::string detail =
      error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return base::Error(detail, base::ErrorCode::kTimeout);
  }
  if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) {
    return base::Error(detail, base::ErrorCode::kNameResolution);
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

// Where a transfer's body goes. A page of 50,000 bars is several megabytes: grown by appends from
// nothing, the text would be copied and its fresh memory faulted in at every doubling, so the first
// bytes reserve the length the answer announces (an upper bound guards against a hostile one).
struct BodySink {
  std::string* body;
  CURL* easy;
  bool sized = false;
};

constexpr curl_off_t kMaxBodyReserve = curl_off_t{256} << 20;

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  if (!sink->sized) {
    sink->sized = true;
    curl_off_t announced = -1;
    if (curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0) {
      sink->body->reserve(static_cast<std::size_t>(std::min(announced, kMaxBodyReserve)));
    }
  }
  sink->body->append(data, size * count);
  return size * count;
}

// Aborts a transfer from inside libcurl once the context has ended; the multi loop below also
// checks, so this only matters while libcurl runs without returning to it.
int abortWhenDone(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const base::Context*>(user)->Done() ? 1 : 0;
}

// A header of the last answer (after any redirects), or empty.
std::string answerHeader(CURL* easy, const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr)
    return {};
  return header->value;
}

// Idle handles kept for reuse; more callers at once than this still get a handle each, but the
// surplus is closed when it comes back.
constexpr std::size_t kMaxIdleTransfers = 16;

}  // namespace

// ---------------------------------------------------------------------------------------------
// HttpRequest

base::Result<HttpRequest> HttpRequest::Get(const URL& url, const std::vector<Header>& headers) {
  std::vector<std::string> lines;
  lines.reserve(headers.size());
  for (const Header& header : headers) {
    QV_RETURN_IF_ERROR(checkHeader(header));
    lines.push_back(canonicalHeaderKey(header.Key) + ": " + header.Value);
  }
  return HttpRequest(url, std::move(lines));
}

// ---------------------------------------------------------------------------------------------
// HttpClient

// One transfer handle and the multi handle that drives it. The multi handle's connection cache
// holds this handle's open connections between requests, so they are reused by whichever thread
// takes the pair next and never touched by two threads at once.
struct HttpClient::Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

// DNS answers and TLS sessions are shared by every handle of the client; connections are not:
// libcurl does not support one connection cache used by concurrent threads.
struct HttpClient::Share {
  CURLSH* handle = nullptr;
  std::array<base::Mutex, CURL_LOCK_DATA_LAST> mutexes;

  static void lock(CURL*, curl_lock_data data, curl_lock_access,
                   void* user) NO_THREAD_SAFETY_ANALYSIS {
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
  }
  ~Share() {
    if (handle != nullptr) curl_share_cleanup(handle);
  }
};

// Thread safety: Take and Give may be called from any thread; `mu_` guards the idle list, and a
// handle that has been taken belongs to its taker alone until it is given back.
class HttpClient::HandlePool {
 public:
  // A handle to use, idle or new; null when libcurl cannot allocate one.
  std::unique_ptr<Transfer> Take() {
    {
      base::MutexLock lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<Transfer> transfer = std::move(idle_.back());
        idle_.pop_back();
        return transfer;
      }
    }
    auto transfer = std::make_unique<Transfer>();
    transfer->multi = curl_multi_init();
    transfer->easy = curl_easy_init();
    if (transfer->multi == nullptr || transfer->easy == nullptr) return nullptr;
    return transfer;
  }

  void Give(std::unique_ptr<Transfer> transfer) {
    {
      base::MutexLock lock(mu_);
      if (idle_.size() < kMaxIdleTransfers) {
        idle_.push_back(std::move(transfer));
        return;
      }
    }
    // Closing the surplus handle's connections happens outside the lock.
    transfer.reset();
  }

 private:
  base::Mutex mu_;
  std::vector<std::unique_ptr<Transfer>> idle_ GUARDED_BY(mu_);
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(options),
      share_((ensureCurlInitialised(), std::make_unique<Share>())),
      pool_(std::make_unique<HandlePool>()) {}

HttpClient::~HttpClient() = default;

base::Result<HttpResponse> HttpClient::Do(const base::Context& ctx,
                                          const HttpRequest& request) const {
  const std::string where = fmt::format("Get {}", base::Quote(request.Address().Redacted()));
  std::unique_ptr<Transfer> transfer = pool_->Take();
  if (!transfer) return base::Error(where + ": cannot create a libcurl handle");
  // Whatever happens below, the handle and its open connections go back to the pool, its options
  // cleared first: they point at this call's buffers.
  struct GiveBack {
    HandlePool& pool;
    std::unique_ptr<Transfer>& transfer;
    ~GiveBack() {
      curl_easy_reset(transfer->easy);
      pool.Give(std::move(transfer));
    }
  } give_back{*pool_, transfer};

  CURL* easy = transfer->easy;
  CURLM* multi = transfer->multi;

  curl_slist* header_list = nullptr;
  for (const std::string& line : request.HeaderLines()) {
    curl_slist* appended = curl_slist_append(header_list, line.c_str());
    if (appended == nullptr) {
      curl_slist_free_all(header_list);
      return base::Error(where + ": out of memory while adding headers");
    }
    header_list = appended;
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(header_list,
                                                                      &curl_slist_free_all);

  HttpResponse response;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  if (curl_easy_setopt(easy, CURLOPT_URL, request.Address().String().c_str()) != CURLE_OK) {
    return base::Error(fmt::format("invalid URL {}", base::Quote(request.Address().Redacted())));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_SHARE, share_->handle);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // An empty list offers every encoding libcurl can decode (gzip, deflate, br, zstd): a page of
  // 50,000 bars shrinks to a fraction of its size.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &appendBody);
  BodySink body_sink{&response.body, easy};
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body_sink);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer.data());
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &abortWhenDone);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &ctx);

  if (curl_multi_add_handle(multi, easy) != CURLM_OK)
    return base::Error(where + ": cannot start the transfer");

  CURLcode result = CURLE_OK;
  bool finished = false;
  {
    // The transfer runs in this thread; the end of the context wakes its poll at once, whether
    // bytes are flowing or the peer has gone silent.
    base::Context::Registration wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
    while (!ctx.Done()) {
      int running = 0;
      if (CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) {
        curl_multi_remove_handle(multi, easy);
        return base::Error(fmt::format("{}: {}", where, curl_multi_strerror(code)));
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
          result = message->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(multi, easy);

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  if (response.status > 0) {
    response.retry_after = answerHeader(easy, "Retry-After");
    response.content_encoding = answerHeader(easy, "Content-Encoding");
  }

  if (!finished || (result == CURLE_ABORTED_BY_CALLBACK && ctx.Done())) {
    return base::Errorf("{}: {}", where, ctx.Err().value_or(base::Canceled()));
  }
  if (result == CURLE_OK) return response;

  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  base::Error failure =
      base::Errorf("{}: {}", where, transferError(result, os_errno, error_buffer.data()));
  // A status line arrived, so the failure broke off the body rather than the exchange.
  if (response.status > 0) {
    response.body_error = std::move(failure);
    return response;
  }
  return failure;
}

}  // namespace qv::providers
