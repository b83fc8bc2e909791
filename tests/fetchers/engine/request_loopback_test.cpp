#include "fetchers/engine/request.h"

#include <gtest/gtest.h>

#include "loopback_fixture.h"
#include "support/log_capture.h"

namespace qv::fetchers {
namespace {

using errors::CustomErrorKind;
using providers::FetcherCategory;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr const char* kTickers = "/v3/reference/tickers";

class RequestLoopbackTest : public testing::LoopbackTest {
 protected:
  RetryResult fetchTickers(providers::APIProvider& provider, const base::Context& ctx) {
    return ThrottleAndRetry(ctx, &provider, url("/v3/reference/tickers?limit=3"), FetcherCategory::PolygonStocks);
  }
  const base::Context& background() { return *base::Context::Background(); }
};

TEST_F(RequestLoopbackTest, PolygonRateLimitWidensThenNarrowsTheLane) {
  auto provider = polygon();
  fake_.AddFault({kTickers, fake::FaultKind::kStatus, 429, 1});
  RetryResult result = fetchTickers(*provider, background());
  EXPECT_FALSE(result.LoopErr.has_value());
  ASSERT_FALSE(result.Err.has_value()) << result.Err->Text();
  EXPECT_EQ(result.Status, 200);
  EXPECT_NE(result.Body.find("\"results\""), std::string::npos);
  EXPECT_EQ(fake_.Requests().size(), 2u);

  providers::RateLimiter oracle(milliseconds(50), milliseconds(10), seconds(13));
  oracle.Increase();
  oracle.Decrease();
  EXPECT_EQ(provider->Lane(FetcherCategory::PolygonStocks)->CurrentThrottle(), oracle.CurrentThrottle());
  EXPECT_EQ(provider->Lane(FetcherCategory::PolygonOptions)->CurrentThrottle(), milliseconds(50));
}

TEST_F(RequestLoopbackTest, SevenRateLimitsInARowExhaustTheRetries) {
  auto provider = polygon();
  fake_.AddFault({kTickers, fake::FaultKind::kStatus, 429, 0});
  RetryResult result = fetchTickers(*provider, background());
  ASSERT_TRUE(result.LoopErr.has_value());
  EXPECT_EQ(result.LoopErr->Kind, CustomErrorKind::KindRetriesExhausted);
  EXPECT_EQ(result.LoopErr->AddedMessage, "max retries (6) exceeded for provider polygon");
  EXPECT_EQ(result.Status, 0);
  EXPECT_TRUE(result.Body.empty());
  EXPECT_EQ(fake_.Requests().size(), 7u);

  providers::RateLimiter oracle(milliseconds(50), milliseconds(10), seconds(13));
  for (int i = 0; i < 7; ++i) oracle.Increase();
  EXPECT_EQ(provider->Lane(FetcherCategory::PolygonStocks)->CurrentThrottle(), oracle.CurrentThrottle());
}

TEST_F(RequestLoopbackTest, AlphaVantageRateLimitIsAnOrdinaryFailure) {
  auto provider = alphaVantage();
  fake_.AddFault({"/query", fake::FaultKind::kStatus, 429, 0});
  RetryResult result = ThrottleAndRetry(background(), provider.get(),
                                        url("/query?function=LISTING_STATUS&apikey=test-av-key"),
                                        FetcherCategory::AVStocks);
  EXPECT_FALSE(result.LoopErr.has_value());
  ASSERT_TRUE(result.Err.has_value());
  EXPECT_EQ(result.Err->Kind, CustomErrorKind::KindHTTPStatus);
  EXPECT_EQ(result.Status, 429);
  EXPECT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(provider->Lane(FetcherCategory::AVStocks)->CurrentThrottle(), milliseconds(200));
}

TEST_F(RequestLoopbackTest, ConnectionResetBacksOffTheWholeProvider) {
  ::qv::testing::LogCapture capture(/*level=*/4);
  // A frozen clock makes the barrier arithmetic exact: the retry must book its slot at the barrier.
  const auto frozen = providers::RateLimiter::Clock::now();
  providers::ProviderOptions options;
  options.now = [frozen] { return frozen; };
  auto provider = polygon("starter", options);
  fake_.AddFault({kTickers, fake::FaultKind::kResetMidBody, 200, 1});

  RetryResult result = fetchTickers(*provider, background());
  ASSERT_FALSE(result.Err.has_value()) << result.Err->Text();
  EXPECT_FALSE(result.LoopErr.has_value());
  EXPECT_EQ(fake_.Requests().size(), 2u);
  EXPECT_EQ(provider->barrierUntil(), frozen + milliseconds(500));
  const std::string log = capture.Text();
  EXPECT_NE(log.find("[HTTP] transient network error: failed to read response body: "), std::string::npos) << log;
  EXPECT_NE(log.find("— backing off"), std::string::npos);
  const std::size_t first_wait = log.find("[HTTP] wait for throttle=0 ms");
  ASSERT_NE(first_wait, std::string::npos) << log;
  EXPECT_NE(log.find("[HTTP] wait for throttle=500 ms", first_wait), std::string::npos) << log;
  // Every lane of the provider waits for the barrier, not only the one that failed.
  EXPECT_EQ(provider->ReserveSleepLane(FetcherCategory::PolygonCrypto).value(), milliseconds(500));
}

TEST_F(RequestLoopbackTest, ServerErrorNamingAResetIsRetried) {
  auto provider = polygon();
  fake_.AddFault({kTickers, fake::FaultKind::kResetText, 500, 1});
  RetryResult result = fetchTickers(*provider, background());
  ASSERT_FALSE(result.Err.has_value()) << result.Err->Text();
  EXPECT_EQ(result.Status, 200);
  EXPECT_EQ(fake_.Requests().size(), 2u);
}

TEST_F(RequestLoopbackTest, NoContentIsAStatusFailure) {
  auto provider = polygon();
  fake_.AddFault({kTickers, fake::FaultKind::kStatus, 204, 1});
  RetryResult result = fetchTickers(*provider, background());
  EXPECT_FALSE(result.LoopErr.has_value());
  ASSERT_TRUE(result.Err.has_value());
  EXPECT_EQ(result.Err->Kind, CustomErrorKind::KindHTTPStatus);
  EXPECT_EQ(result.Err->Err->Message(), "status 204: ");
  EXPECT_EQ(result.Status, 204);
  EXPECT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(provider->Lane(FetcherCategory::PolygonStocks)->CurrentThrottle(), nanoseconds(42'500'000));
}

TEST_F(RequestLoopbackTest, StalledBodyPastTheTimeLimitIsRetried) {
  providers::ProviderOptions options;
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
  ASSERT_FALSE(fetchTickers(*provider, background()).Err.has_value());  // takes the free slot

  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto canceller = testing::CancelAfter(ctx, milliseconds(200));
  RetryResult result = fetchTickers(*provider, *ctx);
  EXPECT_FALSE(result.LoopErr.has_value());
  ASSERT_TRUE(result.Err.has_value());
  EXPECT_EQ(result.Err->Kind, CustomErrorKind::KindUnclassified);
  EXPECT_EQ(result.Err->AddedMessage, "request cancelled during throttle sleep");
  EXPECT_TRUE(result.Err->IsCancellation());
  EXPECT_EQ(result.Status, -1);
  EXPECT_EQ(fake_.Requests().size(), 1u);
  // Narrowed once after the first answer and once more after the cancelled wait.
  EXPECT_EQ(provider->Lane(FetcherCategory::PolygonStocks)->CurrentThrottle(), nanoseconds(8'670'000'000));

  // The next attempt of a cancelled job gives up before it books anything.
  RetryResult again = fetchTickers(*provider, *ctx);
  ASSERT_TRUE(again.LoopErr.has_value());
  EXPECT_EQ(again.LoopErr->Kind, CustomErrorKind::KindRetryAborted);
  EXPECT_EQ(again.LoopErr->AddedMessage, "context cancelled during throttle and retry");
  EXPECT_TRUE(again.LoopErr->IsCancellation());
  EXPECT_EQ(again.Status, 0);
}

TEST_F(RequestLoopbackTest, CancelDuringAStalledTransferEndsTheRequest) {
  auto provider = polygon();
  fake_.AddFault({kTickers, fake::FaultKind::kStall, 200, 1, seconds(30)});
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto canceller = testing::CancelAfter(ctx, milliseconds(300));
  RetryResult result = fetchTickers(*provider, *ctx);
  EXPECT_FALSE(result.LoopErr.has_value());
  ASSERT_TRUE(result.Err.has_value());
  EXPECT_EQ(result.Err->Kind, CustomErrorKind::KindTransport);
  EXPECT_TRUE(result.Err->IsCancellation()) << result.Err->Text();
  EXPECT_EQ(result.Status, -1);
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(RequestLoopbackTest, KeysNeverReachTheLog) {
  ::qv::testing::LogCapture capture(/*level=*/5);
  providers::ProviderOptions quick_backoff;
  quick_backoff.transient_backoff = milliseconds(20);
  auto av = alphaVantage(quick_backoff);
  auto pg = polygon();
  fake_.AddFault({"/query", fake::FaultKind::kStatus, 503, 1});
  RetryResult av_result = ThrottleAndRetry(background(), av.get(),
                                           url("/query?function=LISTING_STATUS&apikey=test-av-key"),
                                           FetcherCategory::AVStocks);
  ASSERT_TRUE(av_result.Err.has_value());
  ASSERT_FALSE(ThrottleAndRetry(background(), av.get(), url("/query?function=LISTING_STATUS&apikey=test-av-key"),
                                FetcherCategory::AVStocks)
                   .Err.has_value());
  ASSERT_FALSE(fetchTickers(*pg, background()).Err.has_value());
  // A transport failure's text names the address too.
  fake_.AddFault({"/query", fake::FaultKind::kResetMidBody, 200, 0});
  RetryResult broken = ThrottleAndRetry(background(), av.get(), url("/query?function=LISTING_STATUS&apikey=test-av-key"),
                                        FetcherCategory::AVStocks);
  ASSERT_TRUE(broken.LoopErr.has_value());
  fake_.ClearFaults();

  const std::string log = capture.Text();
  EXPECT_NE(log.find("request url: " + fake_.BaseURL() + "/query?function=LISTING_STATUS&apikey=REDACTED"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("apikey=REDACTED"), std::string::npos);
  EXPECT_EQ(log.find("test-av-key"), std::string::npos) << log;
  EXPECT_EQ(log.find("test-polygon-key"), std::string::npos) << log;
  EXPECT_EQ(av_result.Err->Text().find("test-av-key"), std::string::npos);
  // Polygon's key travels in the header only.
  for (const fake::RecordedRequest& request : fake_.Requests()) {
    if (request.target.rfind("/v3/", 0) == 0) {
      EXPECT_EQ(request.target.find("test-polygon-key"), std::string::npos);
      EXPECT_EQ(request.authorization, "Bearer test-polygon-key");
    }
  }
}

}  // namespace
}  // namespace qv::fetchers
