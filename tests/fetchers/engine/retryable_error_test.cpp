/*
 * Unit tests for the request engine without a live server. A table of errors fixes which ones
 * isRetryableNetworkError treats as transient. Three cases then fail before any answer can arrive:
 * no provider, a header that cannot be sent, and a category the provider has no lane for.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "fetchers/engine/request.h"
#include "support/log_capture.h"

namespace qv::fetchers {
namespace {

TEST(RetryableErrorTest, ClassifiesTransientFailures) {
  // Errors carrying codes, which the cases below wrap in outer messages.
  const base::Error timeout("operation took too long", base::ErrorCode::kTimeout);
  const base::Error eof("transfer closed", base::ErrorCode::kEndOfStream);
  struct Case {
    const char* name;
    std::optional<base::Error> error;
    bool retryable;
  };
  // These cases show that classification looks through wrapping and causes. It goes by error code
  // (timeout, end of stream, name resolution), by errno (ECONNRESET, ECONNABORTED and EPIPE, but
  // not ENOENT) and by case-sensitive phrases. Cancellation and deadline never count as transient,
  // even when wrapped.
  const Case cases[] = {
      {"no error", std::nullopt, false},
      {"wrapped timeout", base::Errorf("API request failed: {}", timeout), true},
      {"ECONNRESET", base::Errorf("read: {}", base::Error::FromErrno("recv failure", ECONNRESET)),
       true},
      {"ECONNABORTED", base::Error::FromErrno("x", ECONNABORTED), true},
      {"EPIPE", base::Error::FromErrno("x", EPIPE), true},
      {"other errno", base::Error::FromErrno("x", ENOENT), false},
      {"status body with phrase",
       base::Error("status 500: read tcp 10.0.0.1:443: connection reset by peer"), true},
      {"phrase only in a cause", base::Error("outer", base::Error("http2: GOAWAY received")), true},
      {"phrase is case-sensitive", base::Error("Connection Reset By Peer"), false},
      {"I/O timeout", base::Error("dial: I/O timeout"), true},
      {"end of stream", base::Errorf("failed to read response body: {}", eof), true},
      {"failed name lookup",
       base::Errorf("API request failed: {}", base::Error("Could not resolve host: api.massive.com",
                                                          base::ErrorCode::kNameResolution)),
       true},
      {"plain status", base::Error("status 404: not found"), false},
      {"cancellation", base::Errorf("API request failed: {}", base::Canceled()), false},
      {"deadline", base::Errorf("API request failed: {}", base::DeadlineExceeded()), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isRetryableNetworkError(c.error), c.retryable) << c.name;
}

TEST(RequestTest, NoProviderFailsTheRequestInsteadOfCrashing) {
  auto url = providers::URL::Parse("http://127.0.0.1:9/v3/reference/tickers").value();
  const auto ctx = base::Context::Background();
  // A null provider gives an error with Status -1; the loop reports the same kind in LoopErr.
  RequestResult single = MakeRequest(*ctx, nullptr, url, providers::FetcherCategory::PolygonStocks);
  ASSERT_TRUE(single.Err.has_value());
  EXPECT_EQ(single.Err->Kind, errors::CustomErrorKind::KindUnsupportedProvider);
  EXPECT_EQ(single.Status, -1);
  RetryResult looped =
      ThrottleAndRetry(*ctx, nullptr, url, providers::FetcherCategory::PolygonStocks);
  ASSERT_TRUE(looped.LoopErr.has_value());
  EXPECT_EQ(looped.LoopErr->Kind, errors::CustomErrorKind::KindUnsupportedProvider);
}

TEST(RequestTest, UnknownProviderIDEndsTheLoopAfterOneAttempt) {
  // A header that cannot be sent fails before any network traffic, so the outcome is fixed.
  providers::ProviderOptions options;
  options.base_url = "http://127.0.0.1:9";
  // The CR LF in the header value makes the request impossible to build. The provider id is one
  // the loop does not recognise, so it aborts after that single attempt.
  auto provider = std::make_shared<providers::APIProvider>(
      "someprovider", "Some", "key", std::vector<providers::Header>{{"X-Bad", "a\r\nb"}},
      std::vector<providers::FetcherCategory>{providers::FetcherCategory::PolygonStocks},
      providers::APIProvider::LaneSettings{std::chrono::milliseconds(10),
                                           std::chrono::milliseconds(10), std::chrono::seconds(13)},
      options);
  auto url = providers::URL::Parse("http://127.0.0.1:9/x").value();
  RetryResult result = ThrottleAndRetry(*base::Context::Background(), provider.get(), url,
                                        providers::FetcherCategory::PolygonStocks);
  ASSERT_TRUE(result.LoopErr.has_value());
  EXPECT_EQ(result.LoopErr->Kind, errors::CustomErrorKind::KindRetryAborted);
  EXPECT_EQ(result.LoopErr->Err->Message(), "Unknown provider in Throttle and Retry");
  ASSERT_TRUE(result.Err.has_value());
  // Err still holds the attempt's own build failure, next to the loop's abort in LoopErr.
  EXPECT_EQ(result.Err->Kind, errors::CustomErrorKind::KindRequestBuild);
  EXPECT_EQ(result.Err->Err->Message().rfind("failed to create HTTP request: ", 0), 0u);
  EXPECT_EQ(result.Status, -1);
}

TEST(RequestTest, MissingLaneIsAnErrorNotAStop) {
  // This Alpha Vantage provider has no PolygonStocks lane, so MakeRequest returns an error for the
  // category instead of stopping.
  auto provider = providers::InitAlphaVantageProvider("k", "");
  auto url = providers::URL::Parse("http://127.0.0.1:9/query").value();
  RequestResult result = MakeRequest(*base::Context::Background(), provider.get(), url,
                                     providers::FetcherCategory::PolygonStocks);
  ASSERT_TRUE(result.Err.has_value());
  EXPECT_EQ(result.Err->Err->Message(), "Rate limit lane does not exist");
}

}  // namespace
}  // namespace qv::fetchers
