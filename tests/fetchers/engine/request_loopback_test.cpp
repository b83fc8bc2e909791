/*
 * Drives ThrottleAndRetry against the loopback fixture's fake server and checks what each
 * RetryResult carries. Faults are registered per path with AddFault: a status, a reset, a stall or
 * a Retry-After, applied a set number of times or, with 0, to every request. LoopErr reports how
 * the loop itself ended, such as used-up or aborted retries, while Err, Status and Body describe
 * the last attempt. Lane throttles are checked against a separate RateLimiter stepped through the
 * expected Increase and Decrease calls. A frozen clock passed in ProviderOptions::now makes
 * barrier times exact, and captured logs confirm the announced waits and that no key is written.
 */
#include <gtest/gtest.h>

#include "fetchers/engine/request.h"
#include "loopback_fixture.h"
#include "support/log_capture.h"

namespace qv::fetchers {
namespace {

using errors::CustomErrorKind;
using providers::FetcherCategory;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Path the fake matches faults against; the faults still hit requests sent by fetchTickers, which
// add a query string to it.
constexpr const char* kTickers = "/v3/reference/tickers";

class RequestLoopbackTest : public testing::LoopbackTest {
 protected:
  // One full throttle-and-retry run on the PolygonStocks lane, so the Polygon tests below all book
  // and narrow that same lane.
  RetryResult fetchTickers(providers::APIProvider& provider, const base::Context& ctx) {
    return ThrottleAndRetry(ctx, &provider, url("/v3/reference/tickers?limit=3"),
                            FetcherCategory::PolygonStocks);
  }
  const base::Context& background() { return *base::Context::Background(); }
};

TEST_F(RequestLoopbackTest, PolygonRateLimitWidensThenNarrowsTheLane) {
  auto provider = polygon();
  // Only the first request is answered with 429, so the retry gets the fake's normal answer.
  fake_.AddFault({kTickers, fake::FaultKind::kStatus, 429, 1});
  RetryResult result = fetchTickers(*provider, background());
  EXPECT_FALSE(result.LoopErr.has_value());
  ASSERT_FALSE(result.Err.has_value()) << result.Err->Text();
  EXPECT_EQ(result.Status, 200);
  EXPECT_NE(result.Body.find("\"results\""), std::string::npos);
  // One request for the 429 and one for the successful retry.
  EXPECT_EQ(fake_.Requests().size(), 2u);

  // Built with the lane settings polygon() is expected to use; one Increase for the 429 and one
  // Decrease for the success must land on the same throttle as the real lane.
  providers::RateLimiter oracle(milliseconds(50), milliseconds(10), seconds(13));
  oracle.Increase();
  oracle.Decrease();
  EXPECT_EQ(provider->Lane(FetcherCategory::PolygonStocks)->CurrentThrottle(),
            oracle.CurrentThrottle());
  // The options lane was never answered, so it keeps its starting 50 ms: a rate limit widens only
  // the lane that received it.
  EXPECT_EQ(provider->Lane(FetcherCategory::PolygonOptions)->CurrentThrottle(), milliseconds(50));
}

TEST_F(RequestLoopbackTest, SevenRateLimitsInARowExhaustTheRetries) {
  auto provider = polygon("starter", testing::QuickRetries());
  // A count of 0 faults every request, so the loop runs until its seven attempts are used up.
  fake_.AddFault({kTickers, fake::FaultKind::kStatus, 429, 0});
  RetryResult result = fetchTickers(*provider, background());
  ASSERT_TRUE(result.LoopErr.has_value());
  EXPECT_EQ(result.LoopErr->Kind, CustomErrorKind::KindRetriesExhausted);
  // The last answer's notice stays in the error.
  EXPECT_EQ(result.LoopErr->Text().rfind(
                "Polygon: gave up after 7 attempts: Polygon rate limit (HTTP 429)", 0),
            0)
      << result.LoopErr->Text();
  // The pending-retry note is cleared even when the loop gives up.
  EXPECT_FALSE(provider->PendingRetry().has_value());
  // When the loop gives up, it returns no status and no body from the last 429.
  EXPECT_EQ(result.Status, 0);
  EXPECT_TRUE(result.Body.empty());
  EXPECT_EQ(fake_.Requests().size(), 7u);

  providers::RateLimiter oracle(testing::kQuickLanes.initial, testing::kQuickLanes.min,
                                testing::kQuickLanes.max);
  // One Increase per 429 and no Decrease, since no attempt succeeded.
  for (int i = 0; i < 7; ++i) oracle.Increase();
  EXPECT_EQ(provider->Lane(FetcherCategory::PolygonStocks)->CurrentThrottle(),
            oracle.CurrentThrottle());
}

TEST_F(RequestLoopbackTest, AlphaVantageRateLimitIsAnOrdinaryFailure) {
  auto provider = alphaVantage();
  // Every request gets a 429, yet only one is sent, because for this provider a 429 is not a
  // reason to retry.
  fake_.AddFault({"/query", fake::FaultKind::kStatus, 429, 0});
  RetryResult result = ThrottleAndRetry(background(), provider.get(),
                                        url("/query?function=LISTING_STATUS&apikey=test-av-key"),
                                        FetcherCategory::AVStocks);
  EXPECT_FALSE(result.LoopErr.has_value());
  ASSERT_TRUE(result.Err.has_value());
  EXPECT_EQ(result.Err->Kind, CustomErrorKind::KindHTTPStatus);
  EXPECT_EQ(result.Status, 429);
  EXPECT_EQ(fake_.Requests().size(), 1u);
  // The AVStocks lane keeps 200 ms, so the 429 did not widen it.
  EXPECT_EQ(provider->Lane(FetcherCategory::AVStocks)->CurrentThrottle(), milliseconds(200));
}

TEST_F(RequestLoopbackTest, ConnectionResetBacksOffTheWholeProvider) {
  ::qv::testing::LogCapture capture(/*level=*/4);
  // Checks the default before shortening it to 100 ms, so the numbers below depend on that
  // override only.
  EXPECT_EQ(providers::ProviderOptions().transient_backoff, milliseconds(500));
  // A frozen clock makes the barrier arithmetic exact: the retry must book its slot at the barrier,
  // which lies further out than the lane's next slot (50 ms).
  const auto frozen = providers::RateLimiter::Clock::now();
  providers::ProviderOptions options;
  options.now = [frozen] { return frozen; };
  options.transient_backoff = milliseconds(100);
  auto provider = polygon("starter", options);
  // The first answer is cut off partway through its body; the second is whole.
  fake_.AddFault({kTickers, fake::FaultKind::kResetMidBody, 200, 1});

  RetryResult result = fetchTickers(*provider, background());
  ASSERT_FALSE(result.Err.has_value()) << result.Err->Text();
  EXPECT_FALSE(result.LoopErr.has_value());
  EXPECT_EQ(fake_.Requests().size(), 2u);
  // With the clock frozen, the barrier is exactly the frozen instant plus the 100 ms transient
  // backoff.
  EXPECT_EQ(provider->barrierUntil(), frozen + milliseconds(100));
  const std::string log = capture.Text();
  EXPECT_NE(log.find("[HTTP] transient network error: failed to read response body: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("— backing off"), std::string::npos);
  // The first attempt waits 0 ms. The second search starts after that match, so the 100 ms barrier
  // wait must come later in the log.
  const std::size_t first_wait = log.find("[HTTP] wait for throttle=0 ms");
  ASSERT_NE(first_wait, std::string::npos) << log;
  EXPECT_NE(log.find("[HTTP] wait for throttle=100 ms", first_wait), std::string::npos) << log;
  // Every lane of the provider waits for the barrier, not only the one that failed.
  EXPECT_EQ(provider->ReserveSleepLane(FetcherCategory::PolygonCrypto).value(), milliseconds(100));
}

TEST_F(RequestLoopbackTest, ServerErrorNamingAResetIsRetried) {
  auto provider = polygon("starter", testing::QuickRetries());
  // A 500 whose text names a reset is retried, although a plain 500 is returned at once (see the
  // table below).
  fake_.AddFault({kTickers, fake::FaultKind::kResetText, 500, 1});
  RetryResult result = fetchTickers(*provider, background());
  ASSERT_FALSE(result.Err.has_value()) << result.Err->Text();
  EXPECT_EQ(result.Status, 200);
  EXPECT_EQ(fake_.Requests().size(), 2u);
}

// Which answers are retried: a rate limit, and gateway or overload answers (a load balancer's HTML
// page as much as the provider's own body); other statuses are returned at once.
TEST_F(RequestLoopbackTest, StatusesThatAreRetried) {
  // One scenario: the fault to inject, how many answers it affects, and the expected request count
  // and final status.
  struct Case {
    const char* provider;
    fake::FaultKind kind;
    int status;
    int times;
    std::size_t requests;
    int final_status;  // 0: the retries were used up
  };
  // Worked through: a 503 that fails twice needs 3 requests; a 502 on every answer stops after 7
  // with no final status; a plain 500 or 404 is answered once and returned.
  const Case cases[] = {
      {"polygon", fake::FaultKind::kStatus, 429, 1, 2, 200},
      {"polygon", fake::FaultKind::kHtmlStatus, 502, 1, 2, 200},
      {"polygon", fake::FaultKind::kHtmlStatus, 503, 1, 2, 200},
      {"polygon", fake::FaultKind::kHtmlStatus, 504, 1, 2, 200},
      {"polygon", fake::FaultKind::kStatus, 503, 2, 3, 200},
      {"polygon", fake::FaultKind::kHtmlStatus, 502, 0, 7, 0},
      {"polygon", fake::FaultKind::kStatus, 500, 1, 1, 500},
      {"polygon", fake::FaultKind::kStatus, 404, 1, 1, 404},
      {"alphavantage", fake::FaultKind::kHtmlStatus, 503, 1, 2, 200},
      {"alphavantage", fake::FaultKind::kStatus, 500, 1, 1, 500},
  };
  const providers::ProviderOptions quick_backoff = testing::QuickRetries();
  for (const Case& c : cases) {
    const std::string name = fmt::format("{} {} x{}", c.provider, c.status, c.times);
    // Each case counts only its own requests.
    fake_.ClearRequests();
    const bool polygon_case = std::string_view(c.provider) == "polygon";
    // A new provider per case, so no lane widened by an earlier case slows this one.
    auto provider = polygon_case ? polygon("starter", quick_backoff) : alphaVantage(quick_backoff);
    const std::string path = polygon_case ? kTickers : "/query";
    fake_.AddFault({path, c.kind, c.status, c.times});
    const providers::URL address = polygon_case
                                       ? url("/v3/reference/tickers?limit=3")
                                       : url("/query?function=LISTING_STATUS&apikey=test-av-key");
    RetryResult result =
        ThrottleAndRetry(background(), provider.get(), address,
                         polygon_case ? FetcherCategory::PolygonStocks : FetcherCategory::AVStocks);
    // Cleared straight away, because a fault with count 0 would otherwise keep answering the next
    // cases.
    fake_.ClearFaults();
    EXPECT_EQ(fake_.Requests().size(), c.requests) << name;
    if (c.final_status == 0) {
      ASSERT_TRUE(result.LoopErr.has_value()) << name;
      EXPECT_EQ(result.LoopErr->Kind, CustomErrorKind::KindRetriesExhausted) << name;
      // A case that used up its retries has no final status or Err to compare.
      continue;
    }
    EXPECT_FALSE(result.LoopErr.has_value()) << name;
    EXPECT_EQ(result.Status, c.final_status) << name;
    if (c.final_status == 200) {
      EXPECT_FALSE(result.Err.has_value()) << name << ": " << result.Err->Text();
    } else {
      ASSERT_TRUE(result.Err.has_value()) << name;
      EXPECT_EQ(result.Err->Kind, CustomErrorKind::KindHTTPStatus) << name;
    }
  }
}

// Checks that a Retry-After header sets a provider-wide barrier that the retry really waits out,
// for both 429 and 503.
TEST_F(RequestLoopbackTest, RetryAfterHoldsBackTheNextAttempt) {
  // A frozen lane clock makes the booked waits exact; the waits themselves are real.
  const auto frozen = providers::RateLimiter::Clock::now();
  providers::ProviderOptions options;
  options.now = [frozen] { return frozen; };
  struct Case {
    int status;
    int retry_after;
  };
  // Each case gets its own log capture, request count and provider, so the 1000 ms wait found
  // belongs to that case.
  for (const Case& c : {Case{429, 1}, Case{503, 1}}) {
    ::qv::testing::LogCapture capture(/*level=*/4);
    fake_.ClearRequests();
    auto provider = polygon("starter", options);
    // The fields after the count are a 0 ms delay and a Retry-After of c.retry_after seconds.
    fake_.AddFault(
        {kTickers, fake::FaultKind::kStatus, c.status, 1, milliseconds(0), c.retry_after});
    const auto started = std::chrono::steady_clock::now();
    RetryResult result = fetchTickers(*provider, background());
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.Err.has_value()) << c.status << ": " << result.Err->Text();
    EXPECT_EQ(fake_.Requests().size(), 2u) << c.status;
    // The whole provider waits, not only the lane that was answered.
    EXPECT_EQ(provider->barrierUntil(), frozen + seconds(c.retry_after)) << c.status;
    // The one-second Retry-After shows up as the retry's booked wait.
    EXPECT_TRUE(capture.Contains("[HTTP] wait for throttle=1000 ms")) << capture.Text();
    // The lane clock is frozen but the sleep is not, so real time must have passed for at least
    // the Retry-After.
    EXPECT_GE(elapsed, seconds(c.retry_after)) << c.status;
  }
}

TEST_F(RequestLoopbackTest, RetryAfterIsCappedAndCancellationEndsTheWait) {
  const auto frozen = providers::RateLimiter::Clock::now();
  providers::ProviderOptions options;
  options.now = [frozen] { return frozen; };
  auto provider = polygon("starter", options);
  // Every answer asks for 3600 s, far beyond the cap.
  fake_.AddFault({kTickers, fake::FaultKind::kStatus, 429, 0, milliseconds(0), 3600});
  ::qv::testing::LogCapture capture(/*level=*/4);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // Cancelled once the second attempt has begun its wait for the barrier.
  auto canceller = testing::CancelWhen(
      ctx, [&] { return capture.Contains("[HTTP] wait for throttle=60000 ms"); });
  RetryResult result = fetchTickers(*provider, *ctx);
  // The barrier is set at the cap, not at the 3600 s the server asked for.
  EXPECT_EQ(provider->barrierUntil(), frozen + kMaxRetryAfter);
  ASSERT_TRUE(result.Err.has_value());
  EXPECT_EQ(result.Err->AddedMessage, "request cancelled during throttle sleep");
  EXPECT_TRUE(result.Err->IsCancellation());
  // Only the first request was sent; the cancel ended the wait before the retry went out.
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

// Every attempt fails name resolution for a host in the reserved .invalid domain. Each failure is
// treated as transient and retried until the attempts run out.
TEST_F(RequestLoopbackTest, UnresolvableHostIsTransient) {
  providers::ProviderOptions options;
  options.transient_backoff = milliseconds(10);
  options.lanes = testing::kQuickLanes;
  options.base_url = "http://quotes.invalid";
  auto provider = providers::InitPolygonProvider("test-polygon-key", "starter", options);
  RetryResult result =
      ThrottleAndRetry(background(), provider.get(),
                       providers::URL::Parse("http://quotes.invalid/v3/reference/tickers").value(),
                       FetcherCategory::PolygonStocks);
  ASSERT_TRUE(result.LoopErr.has_value());
  EXPECT_EQ(result.LoopErr->Kind, CustomErrorKind::KindRetriesExhausted);
  // A barrier later than the clock's epoch shows that the transient backoff was applied.
  EXPECT_GT(provider->barrierUntil(), providers::RateLimiter::Clock::time_point{});
}

TEST_F(RequestLoopbackTest, NoContentIsAStatusFailure) {
  auto provider = polygon();
  // A 204 carries no body to use, so it is returned as a status failure with no retry.
  fake_.AddFault({kTickers, fake::FaultKind::kStatus, 204, 1});
  RetryResult result = fetchTickers(*provider, background());
  EXPECT_FALSE(result.LoopErr.has_value());
  ASSERT_TRUE(result.Err.has_value());
  EXPECT_EQ(result.Err->Kind, CustomErrorKind::KindHTTPStatus);
  EXPECT_EQ(result.Err->Err->Message(), "Polygon answered HTTP 204");
  EXPECT_EQ(result.Status, 204);
  EXPECT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(provider->Lane(FetcherCategory::PolygonStocks)->CurrentThrottle(),
            nanoseconds(42'500'000));
}

// The fake stalls the first body for 5 s, past the 600 ms HTTP timeout, so that attempt fails as a
// timeout and the second succeeds.
TEST_F(RequestLoopbackTest, StalledBodyPastTheTimeLimitIsRetried) {
  providers::ProviderOptions options = testing::QuickRetries();
  options.http.timeout = milliseconds(600);
  auto provider = polygon("starter", options);
  fake_.AddFault({kTickers, fake::FaultKind::kStall, 200, 1, seconds(5)});
  RetryResult result = fetchTickers(*provider, background());
  ASSERT_FALSE(result.Err.has_value()) << result.Err->Text();
  EXPECT_EQ(result.Status, 200);
  EXPECT_EQ(fake_.Requests().size(), 2u);
}

TEST_F(RequestLoopbackTest, CancelDuringAFreePlanWaitEndsTheRequest) {
  auto provider = polygon("free");
  // This first fetch uses the free plan's only immediate slot, so the next fetch has to wait.
  ASSERT_FALSE(fetchTickers(*provider, background()).Err.has_value());  // takes the free slot

  ::qv::testing::LogCapture capture(/*level=*/4);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // Cancelled once the request has begun its wait for the free plan's next slot, 12 s away.
  auto canceller =
      testing::CancelWhen(ctx, [&] { return capture.Contains("[HTTP] wait for throttle="); });
  RetryResult result = fetchTickers(*provider, *ctx);
  EXPECT_FALSE(result.LoopErr.has_value());
  ASSERT_TRUE(result.Err.has_value());
  EXPECT_EQ(result.Err->Kind, CustomErrorKind::KindUnclassified);
  EXPECT_EQ(result.Err->AddedMessage, "request cancelled during throttle sleep");
  EXPECT_TRUE(result.Err->IsCancellation());
  // -1 marks a request that ended without an HTTP answer. Compare 0 from a loop that gave up
  // before making an attempt (checked below).
  EXPECT_EQ(result.Status, -1);
  EXPECT_EQ(fake_.Requests().size(), 1u);
  // Narrowed once after the first answer and once more after the cancelled wait.
  EXPECT_EQ(provider->Lane(FetcherCategory::PolygonStocks)->CurrentThrottle(),
            nanoseconds(8'670'000'000));

  // The next attempt of a cancelled job gives up before it books anything.
  RetryResult again = fetchTickers(*provider, *ctx);
  // The context is still cancelled, so the loop aborts before its first attempt and sends nothing.
  ASSERT_TRUE(again.LoopErr.has_value());
  EXPECT_EQ(again.LoopErr->Kind, CustomErrorKind::KindRetryAborted);
  EXPECT_EQ(again.LoopErr->AddedMessage, "context cancelled during throttle and retry");
  EXPECT_TRUE(again.LoopErr->IsCancellation());
  EXPECT_EQ(again.Status, 0);
}

TEST_F(RequestLoopbackTest, CancelDuringAStalledTransferEndsTheRequest) {
  auto provider = polygon();
  // The fake holds back the answer for 30 s, well beyond when the cancel arrives.
  fake_.AddFault({kTickers, fake::FaultKind::kStall, 200, 1, seconds(30)});
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // Cancelled once the fake has the request, whose answer it then holds back.
  auto canceller = testing::CancelWhen(ctx, [&] { return !fake_.Requests().empty(); });
  RetryResult result = fetchTickers(*provider, *ctx);
  EXPECT_FALSE(result.LoopErr.has_value());
  ASSERT_TRUE(result.Err.has_value());
  // The cancel surfaces as a transport failure that still reports itself as a cancellation.
  EXPECT_EQ(result.Err->Kind, CustomErrorKind::KindTransport);
  EXPECT_TRUE(result.Err->IsCancellation()) << result.Err->Text();
  EXPECT_EQ(result.Status, -1);
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

// A refusal reads as a sentence that names the provider, the status and what the provider said.
TEST_F(RequestLoopbackTest, RefusingAnswersReadAsSentences) {
  const struct {
    int status;
    const char* text;
  } cases[] = {
      {401, "Polygon refused the API key (HTTP 401): Unknown API Key"},
      {403,
       "Polygon refused the API key (HTTP 403): You are not entitled to this data. Please "
       "upgrade your plan at https://polygon.io/pricing"},
      {404, "Polygon answered HTTP 404: The requested resource was not found"},
  };
  auto provider = polygon();
  for (const auto& c : cases) {
    // The same provider is reused, and faults are cleared after each status so the next case sees
    // only its own.
    fake_.AddFault({kTickers, fake::FaultKind::kStatus, c.status, 1});
    RetryResult result = fetchTickers(*provider, background());
    ASSERT_TRUE(result.Err.has_value()) << c.status;
    EXPECT_EQ(result.Err->Text(), c.text);
    fake_.ClearFaults();
  }
}

// While answers are retried the provider says why, and the answer that ends the retries clears it.
TEST_F(RequestLoopbackTest, RetriesInProgressAreNotedOnTheProvider) {
  auto provider = polygon();
  // The 429 asks for a one-second pause, long enough to look at the provider meanwhile.
  fake_.AddFault({kTickers, fake::FaultKind::kStatus, 429, 1, milliseconds(0), 1});
  std::optional<std::string> seen;
  // Polls PendingRetry every 5 ms until it sees a note or is told to stop; the 1 s Retry-After
  // leaves plenty of polls during the wait.
  std::jthread watcher([&](std::stop_token stop) {
    while (!stop.stop_requested() && !seen) {
      seen = provider->PendingRetry();
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  RetryResult result = fetchTickers(*provider, background());
  // Stopped and joined before `seen` is read, so the thread is no longer writing to it.
  watcher.request_stop();
  watcher.join();
  ASSERT_FALSE(result.Err.has_value()) << result.Err->Text();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->rfind("retrying after attempt 1 of 7: Polygon rate limit (HTTP 429): You've "
                        "exceeded the maximum requests per minute",
                        0),
            0)
      << *seen;
  // The successful retry cleared the note.
  EXPECT_FALSE(provider->PendingRetry().has_value());
}

TEST_F(RequestLoopbackTest, KeysNeverReachTheLog) {
  ::qv::testing::LogCapture capture(/*level=*/5);
  auto av = alphaVantage(testing::QuickRetries());
  auto pg = polygon();
  // One 500 from Alpha Vantage, which is not retried; the next call gets a normal answer.
  fake_.AddFault({"/query", fake::FaultKind::kStatus, 500, 1});
  RetryResult av_result = ThrottleAndRetry(background(), av.get(),
                                           url("/query?function=LISTING_STATUS&apikey=test-av-key"),
                                           FetcherCategory::AVStocks);
  ASSERT_TRUE(av_result.Err.has_value());
  ASSERT_FALSE(ThrottleAndRetry(background(), av.get(),
                                url("/query?function=LISTING_STATUS&apikey=test-av-key"),
                                FetcherCategory::AVStocks)
                   .Err.has_value());
  ASSERT_FALSE(fetchTickers(*pg, background()).Err.has_value());
  // A transport failure's text names the address too.
  fake_.AddFault({"/query", fake::FaultKind::kResetMidBody, 200, 0});
  RetryResult broken = ThrottleAndRetry(background(), av.get(),
                                        url("/query?function=LISTING_STATUS&apikey=test-av-key"),
                                        FetcherCategory::AVStocks);
  ASSERT_TRUE(broken.LoopErr.has_value());
  fake_.ClearFaults();
  // Alpha Vantage's daily-limit answer quotes the caller's key back, with HTTP 200.
  fake_.AddFault({"/query", fake::FaultKind::kAVDailyLimitWithKey, 200, 1});
  RetryResult limited =
      ThrottleAndRetry(background(), av.get(),
                       url("/query?function=TIME_SERIES_DAILY&symbol=IBM&apikey=test-av-key"),
                       FetcherCategory::AVStocks);
  ASSERT_TRUE(limited.Err.has_value());
  EXPECT_NE(limited.Err->Text().find("detected your API key as REDACTED"), std::string::npos)
      << limited.Err->Text();

  const std::string log = capture.Text();
  // The logged request URL keeps its query string, with the key value replaced by REDACTED.
  EXPECT_NE(log.find("request url: " + fake_.BaseURL() +
                     "/query?function=LISTING_STATUS&apikey=REDACTED"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("apikey=REDACTED"), std::string::npos);
  EXPECT_EQ(log.find("test-av-key"), std::string::npos) << log;
  EXPECT_EQ(log.find("test-polygon-key"), std::string::npos) << log;
  // Each error text that could quote the address or the answer, whether in Err or LoopErr, must
  // leave out the Alpha Vantage key.
  for (const auto* result : {&av_result, &broken, &limited}) {
    for (const auto& err : {result->Err, result->LoopErr}) {
      if (err) {
        EXPECT_EQ(err->Text().find("test-av-key"), std::string::npos) << err->Text();
      }
    }
  }
  // Polygon's key travels in the header only.
  for (const fake::RecordedRequest& request : fake_.Requests()) {
    // Only requests to Polygon paths start with /v3/.
    if (request.target.rfind("/v3/", 0) == 0) {
      EXPECT_EQ(request.target.find("test-polygon-key"), std::string::npos);
      EXPECT_EQ(request.authorization, "Bearer test-polygon-key");
    }
  }
}

}  // namespace
}  // namespace qv::fetchers
