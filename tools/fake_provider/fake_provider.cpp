/*
 * Runs the fake provider: Start builds an HttpServer whose handler sends requests under /_fake/ to
 * HandleControl and every other request through answer, then applies chunking and gzip. answer
 * looks in the FaultTable first, then the FaultStorm, and either substitutes a canned answer or
 * lets the Router answer and then rewrites or breaks its delivery. LiveSwitches is shared with the
 * Router through the ServiceContext, so the clock offset, open-bar mode and dropped bars can
 * change while serving.
 */
#include "fake_provider/fake_provider.h"

#include <algorithm>
#include <chrono>

#include "fake_provider/answer_rewrites.h"
#include "fake_provider/content_coding.h"
#include "fake_provider/control_endpoints.h"
#include "fake_provider/fault_storm.h"
#include "fake_provider/fault_table.h"
#include "fake_provider/http_server.h"
#include "fake_provider/market_calendar.h"
#include "fake_provider/provider_bodies.h"
#include "fake_provider/request_log.h"
#include "fake_provider/router.h"

namespace qv::fake {
namespace {

// Only these four kinds change how the bytes are sent; every kind that changes the body itself is
// delivered normally.
Delivery deliveryOf(FaultKind kind) {
  switch (kind) {
    case FaultKind::kStall:
      return Delivery::kStall;
    case FaultKind::kSlow:
      return Delivery::kSlow;
    case FaultKind::kResetMidBody:
      return Delivery::kResetMidBody;
    case FaultKind::kTruncate:
      return Delivery::kTruncate;
    default:
      return Delivery::kNormal;
  }
}

// The answer that replaces the real one for faults that change what is said, not how.
std::optional<HttpResponse> replacementFor(const Fault& fault, const HttpRequest& request) {
  // Alpha Vantage paths get that provider's error shapes; every other path gets Polygon's.
  bool alpha_vantage = Router::IsAlphaVantagePath(request.path);
  switch (fault.kind) {
    case FaultKind::kStatus:
      return alpha_vantage ? AlphaVantageStatusAnswer(fault.status)
                           : PolygonStatusAnswer(fault.status);
    case FaultKind::kHtmlStatus:
      return GatewayHtmlAnswer(fault.status);
    case FaultKind::kResetText:
      return ResetTextAnswer();
    case FaultKind::kMalformed:
      // For example, an Alpha Vantage request that wants CSV gets broken CSV, while a Polygon path
      // always gets broken JSON.
      return alpha_vantage && Router::WantsCsv(request) ? MalformedCsvAnswer()
                                                        : MalformedJsonAnswer();
    case FaultKind::kAVInformation:
      return AlphaVantageRateLimit();
    case FaultKind::kAVNote:
      return AlphaVantageLegacyNote();
    case FaultKind::kAVEmptyObject:
      return HttpResponse{200, "application/json", "{}"};
    case FaultKind::kAVIndentedError:
      return AlphaVantageIndentedInvalidCall(request.query.GetOr("function", ""));
    case FaultKind::kAVDailyLimitWithKey:
      return AlphaVantageDailyLimitForKey(request.query.GetOr("apikey", ""));
    case FaultKind::kAVPerSecondLimit:
      return AlphaVantagePerSecondLimit();
    // Kinds such as kRepeatNextUrl, the aggregates kinds and the delivery kinds land here, so
    // answer keeps the router's real response for them.
    default:
      return std::nullopt;
  }
}

}  // namespace

// Epoch milliseconds shifted by the live offset; an offset of -86400000 serves data as it would be
// one day earlier.
std::int64_t LiveSwitches::Now() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         clock_offset_ms.load();
}

FakeProvider::FakeProvider(Options options)
    : options_(std::move(options)),
      live_(std::make_shared<LiveSwitches>()),
      faults_(std::make_unique<FaultTable>()),
      storm_(std::make_unique<FaultStorm>()),
      requests_(std::make_unique<RequestLog>()) {
  // Seeds the shared switches from the options; SetPartialOpenBars, SetClockOffset and the control
  // API overwrite them later.
  live_->partial_open_bars.store(options_.partial_open_bars);
  live_->clock_offset_ms.store(options_.clock_offset_ms);
}

FakeProvider::~FakeProvider() {
  // Stop joins the connection threads before any member is destroyed, because the handler reaches
  // the tables and router through this.
  if (server_) server_->Stop();
}

base::Result<void> FakeProvider::Start() {
  if (server_) return base::Error("fake provider already started");
  auto server = std::make_unique<HttpServer>([this](const HttpRequest& request) -> Reply {
    // Control requests skip the request log, faults, storm, chunking and gzip.
    if (request.path.starts_with(kControlPrefix)) {
      return Reply{HandleControl(request, {*faults_, *storm_, *requests_, *live_})};
    }
    // The request is logged before any fault is taken, so faulted requests also appear in
    // Requests().
    requests_->Add({request.method, request.target, request.authorization});
    Reply reply = answer(request);
    reply.chunked = options_.chunked;
    // Empty bodies are never compressed; if GzipCompress fails, the body goes out as it is, with
    // no Content-Encoding header.
    if (options_.gzip && !reply.response.body.empty() && AcceptsGzip(request.accept_encoding)) {
      if (auto packed = GzipCompress(reply.response.body); packed.ok()) {
        reply.response.body = std::move(*packed);
        reply.response.headers.emplace_back("Content-Encoding", "gzip");
      }
    }
    return reply;
  });
  // With port 0 the server reports the port it chose; port_ has to be set before nextUrlBase
  // below, which may build on BaseURL.
  auto port = server->Listen(options_.port);
  if (!port.ok()) return port.error();
  port_ = *port;
  // The universe is dated by the New York day of the offset clock at start; a page_limit_max below
  // 1 is raised to 1.
  ServiceContext context{
      .universe = SyntheticUniverse(options_.stock_tickers, NewYorkLocalDay(live_->Now())),
      .next_url_base = nextUrlBase(),
      .polygon_key = options_.polygon_key,
      .alphavantage_key = options_.alphavantage_key,
      .page_limit_max = std::max(1, options_.page_limit_max),
      .csv_line_ending = options_.csv_line_ending,
      .live = live_,
  };
  // router_ is set before Serve starts the accept thread, because the handler dereferences it.
  router_ = std::make_unique<Router>(std::move(context));
  server_ = std::move(server);
  server_->Serve();
  return {};
}

Reply FakeProvider::answer(const HttpRequest& request) const {
  // A table fault takes precedence; the storm is drawn and counted only when no table fault
  // matches.
  std::optional<Fault> fault = faults_->Take(request.path);
  if (!fault) fault = storm_->Draw(request.path);
  if (!fault) return Reply{router_->Handle(request)};
  if (auto replacement = replacementFor(*fault, request)) {
    bool status_kind = fault->kind == FaultKind::kStatus || fault->kind == FaultKind::kHtmlStatus;
    // The default of -1 leaves the header out, while 0 sends "Retry-After: 0".
    if (status_kind && fault->retry_after_seconds >= 0) {
      replacement->headers.emplace_back("Retry-After", std::to_string(fault->retry_after_seconds));
    }
    return Reply{*replacement};
  }
  // The remaining kinds keep the real answer; RewriteAnswer edits it, and deliveryOf picks how it
  // is broken, with the fault's delay.
  HttpResponse response = router_->Handle(request);
  RewriteAnswer(fault->kind, request, nextUrlBase(), response);
  return Reply{std::move(response), deliveryOf(fault->kind), fault->delay};
}

std::string FakeProvider::nextUrlBase() const {
  return options_.next_url_base.empty() ? BaseURL() : options_.next_url_base;
}

void FakeProvider::SetClockOffset(std::int64_t offset_ms) {
  live_->clock_offset_ms.store(offset_ms);
}

void FakeProvider::SetPartialOpenBars(bool partial) {
  live_->partial_open_bars.store(partial);
}

std::uint16_t FakeProvider::Port() const {
  return port_;
}

std::string FakeProvider::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeProvider::AddFault(Fault fault) {
  // Dropped bars are not tied to a path: they go into the shared spans the router reads and stay
  // until ClearFaults.
  if (fault.kind == FaultKind::kDropBars) {
    live_->dropped_bars.Add(std::move(fault.ticker), {fault.from_ms, fault.to_ms});
    return;
  }
  faults_->Add(std::move(fault));
}
void FakeProvider::ClearFaults() {
  faults_->Clear();
  live_->dropped_bars.Clear();
}
void FakeProvider::SetFaultStorm(double share, std::uint64_t seed) {
  storm_->Set(share, seed);
}
std::vector<RecordedRequest> FakeProvider::Requests() const {
  return requests_->Snapshot();
}
void FakeProvider::ClearRequests() {
  requests_->Clear();
}

}  // namespace qv::fake
