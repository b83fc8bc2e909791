/*
 * Tests CustomError's text, as returned by Text() and as produced by fmt formatting, and
 * IsCancellation. The text joins the added message and the cause with ": ", and either part may be
 * absent. Cancellation is detected only through the cause chain.
 */
#include "errors/custom_error.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace qv::errors {
namespace {

TEST(CustomErrorTest, TextForm) {
  struct Case {
    CustomError error;
    const char* text;
  };
  // The added message and the cause chain read as one sentence; either may be missing.
  const Case cases[] = {
      {SignalError(CustomErrorKind::KindRetriesExhausted, "Polygon: gave up after 7 attempts",
                   base::Error("Polygon rate limit (HTTP 429): slow down")),
       "Polygon: gave up after 7 attempts: Polygon rate limit (HTTP 429): slow down"},
      {SignalError(CustomErrorKind::KindRetriesExhausted, "Polygon: gave up after 7 attempts",
                   std::nullopt),
       "Polygon: gave up after 7 attempts"},
      {SignalError(
           CustomErrorKind::KindHTTPStatus, "",
           base::Errorf("Polygon refused the API key (HTTP {}): {}", 401, "Unknown API Key")),
       "Polygon refused the API key (HTTP 401): Unknown API Key"},
      {SignalError(CustomErrorKind::KindUnclassified, "request cancelled during throttle sleep",
                   base::Canceled()),
       "request cancelled during throttle sleep: context canceled"},
      {SignalError(CustomErrorKind::KindDecodeCSV, "", std::nullopt), "failed (kind 13)"},
  };
  // Each case is checked through both Text() and fmt::format, so the formatter must produce the
  // same string as Text().
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.Text(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

TEST(CustomErrorTest, CancellationTestLooksThroughTheCauseChainOnly) {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  ctx->Cancel();
  // The cancellation is wrapped two Errorf levels deep and is still found.
  auto transport =
      SignalError(CustomErrorKind::KindTransport, "",
                  base::Errorf("API request failed: {}", base::Errorf("get: {}", *ctx->Err())));
  EXPECT_TRUE(transport.IsCancellation());

  // Here the context's error is the direct cause.
  auto throttled = SignalError(CustomErrorKind::KindUnclassified,
                               "request cancelled during throttle sleep", *ctx->Err());
  EXPECT_TRUE(throttled.IsCancellation());

  // The kind and added message do not matter: no cancellation in the chain, no cancellation.
  EXPECT_FALSE(SignalError(CustomErrorKind::KindRetryAborted,
                           "context cancelled during throttle and retry", std::nullopt)
                   .IsCancellation());
  // A plain error whose text equals the cancellation message is not a cancellation, so detection
  // does not go by text.
  EXPECT_FALSE(SignalError(CustomErrorKind::KindTransport, "", base::Error("context canceled"))
                   .IsCancellation());
}

}  // namespace
}  // namespace qv::errors
