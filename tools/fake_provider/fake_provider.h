#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace qv::fake {

// How a fault breaks the answer to a matching request.
enum class FaultKind {
  kStatus,           // answer with `status` and the provider's own error body for that status
  kResetText,        // HTTP 500 whose body says "read tcp 10.0.0.1:443: connection reset by peer"
  kStall,            // send headers and part of the body, then nothing for `delay`, then close
  kSlow,             // send the real body in small pieces spread over `delay`
  kResetMidBody,     // send headers and part of the body, then reset the connection
  kTruncate,         // Content-Length says more than is sent; close after part of the body
  kMalformed,        // 200 with a body that is not valid JSON (or not valid CSV for Alpha Vantage)
  kAVInformation,    // HTTP 200 with Alpha Vantage's {"Information": "...rate limit..."} body
  kHtmlStatus,       // answer with `status` and a gateway's HTML page (text/html), as a load
                     // balancer in front of the API sends for 502/503/504
  kRepeatNextUrl,    // the real answer, its "next_url" pointing back at this very request
  kAVNote,           // HTTP 200 with the older {"Note": "...5 calls per minute..."} limit body
  kAVEmptyObject,    // HTTP 200 with `{}`
  kAVIndentedError,  // HTTP 200, {"Error Message": ...} indented over several lines
  kAVDailyLimitWithKey,  // HTTP 200, the daily-limit "Information" that quotes the caller's key
  kAggsDelayed,          // the real aggregates, with "status": "DELAYED"
  kAggsEmptyResults,     // aggregates with no bars and "results": []
  kAggsNullResults,      // aggregates with no bars and "results": null
  kAVPerSecondLimit,     // HTTP 200, the free key's one-request-per-second "Information"
  // Not an answer but a hole in the data: the bars of `ticker` (every ticker when empty) whose
  // window starts in [from_ms, to_ms) are left out of every aggregates and Alpha Vantage time
  // series answer until the faults are cleared. `path` and `times` do not apply.
  kDropBars,
};

struct Fault {
  std::string path;  // applies to requests whose path (without query) starts with this
  FaultKind kind = FaultKind::kStatus;
  int status = 500;
  int times = 1;  // how many matching requests it hits, then it is gone; 0 = every request
  std::chrono::milliseconds delay{0};
  // With kStatus or kHtmlStatus and a value >= 0, the answer carries "Retry-After: <n>".
  int retry_after_seconds = -1;
  // kDropBars: whose bars, and which.
  std::string ticker;
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
};

struct RecordedRequest {
  std::string method;
  std::string target;         // path and query as received
  std::string authorization;  // the Authorization header's value, or ""
};

struct Options {
  std::uint16_t port = 0;  // 0 picks a free port
  std::string polygon_key = "test-polygon-key";
  std::string alphavantage_key = "test-av-key";
  int stock_tickers = 120;    // size of the synthetic universe (other lists are sized from it)
  int page_limit_max = 1000;  // the largest "limit" the reference endpoints honour
  // "scheme://host[:port]" written in front of every next_url; empty = BaseURL(). Lets a test
  // name this server in another spelling, or a demo show the real "https://api.massive.com:443".
  std::string next_url_base;
  // Gzip-encode answers to requests whose Accept-Encoding allows it, as the providers do.
  bool gzip = true;
  // Send answers with Transfer-Encoding: chunked instead of Content-Length.
  bool chunked = false;
  // Line ending of every Alpha Vantage CSV answer: "\r\n" or "\n"; empty = each endpoint's own
  // (CRLF for LISTING_STATUS, LF for the time series).
  std::string csv_line_ending;
  // Serve an aggregate bar whose window has not ended yet with the values it has so far (its
  // close is the price at the moment of the request) instead of its final values, as a live
  // provider does. SetPartialOpenBars changes it while serving.
  bool partial_open_bars = false;
  // Added to the real clock, in milliseconds: the fake serves its data (bars, the running week's
  // date, the option and futures lists) as it would at that other time. SetClockOffset changes
  // it while serving.
  std::int64_t clock_offset_ms = 0;
};

class FaultStorm;
class FaultTable;
class HttpServer;
struct HttpRequest;
struct Reply;
class RequestLog;
class Router;
struct LiveSwitches;

// A stand-in for the Polygon and Alpha Vantage REST APIs on 127.0.0.1, serving deterministic
// synthetic data in the providers' own shapes, with faults injectable per path.
//
// Thread safety: Start is called once by the owner; every other method may be called from any
// thread while the server runs.
class FakeProvider {
 public:
  explicit FakeProvider(Options options = {});
  ~FakeProvider();  // stops the server and joins its threads
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  // Binds 127.0.0.1 and starts serving on threads of its own. Call once.
  base::Result<void> Start();
  std::uint16_t Port() const;
  // "http://127.0.0.1:<port>"; serves both providers' paths.
  std::string BaseURL() const;

  void AddFault(Fault fault);
  // Removes every fault, the dropped bars included.
  void ClearFaults();
  // Breaks `share` (0..1) of the provider requests from now on with faults drawn at random
  // (see FaultStorm); 0 ends the storm. Faults added with AddFault come first.
  void SetFaultStorm(double share, std::uint64_t seed);
  // Whether still-open bars are served with their values so far (see Options); false serves
  // every bar with its final values, as if it had closed.
  void SetPartialOpenBars(bool partial);
  void SetClockOffset(std::int64_t offset_ms);
  // Every request received (control requests under /_fake/ excepted), in arrival order.
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

 private:
  // The answer to one provider request: the router's, or what a matching fault makes of it.
  Reply answer(const HttpRequest& request) const;
  std::string nextUrlBase() const;

  const Options options_;
  // Shared with the handlers; any thread may change them.
  const std::shared_ptr<LiveSwitches> live_;
  // Set by Start before the server's threads begin, then constant.
  std::uint16_t port_ = 0;
  std::unique_ptr<FaultTable> faults_;
  std::unique_ptr<FaultStorm> storm_;
  std::unique_ptr<RequestLog> requests_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace qv::fake
