#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace qv::fake {

// How a fault breaks the answer to a matching request.
enum class FaultKind {
  kStatus,         // answer with `status` and the provider's own error body for that status
  kResetText,      // HTTP 500 whose body says "read tcp 10.0.0.1:443: connection reset by peer"
  kStall,          // send headers and part of the body, then nothing for `delay`, then close
  kSlow,           // send the real body in small pieces spread over `delay`
  kResetMidBody,   // send headers and part of the body, then reset the connection
  kTruncate,       // Content-Length says more than is sent; close after part of the body
  kMalformed,      // 200 with a body that is not valid JSON (or not valid CSV for Alpha Vantage)
  kAVInformation,  // HTTP 200 with Alpha Vantage's {"Information": "...rate limit..."} body
};

struct Fault {
  std::string path;  // applies to requests whose path (without query) starts with this
  FaultKind kind = FaultKind::kStatus;
  int status = 500;
  int times = 1;  // how many matching requests it hits, then it is gone; 0 = every request
  std::chrono::milliseconds delay{0};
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
};

class FaultTable;
class HttpServer;
class RequestLog;
class Router;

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
  void ClearFaults();
  // Every request received (control requests under /_fake/ excepted), in arrival order.
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

 private:
  const Options options_;
  // Set by Start before the server's threads begin, then constant.
  std::uint16_t port_ = 0;
  std::unique_ptr<FaultTable> faults_;
  std::unique_ptr<RequestLog> requests_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace qv::fake
