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
  const Case cases[] = {
      {SignalError(CustomErrorKind::KindRetriesExhausted,
                   fmt::format("max retries ({}) exceeded for provider {}", 6, "polygon"), std::nullopt),
       "&{11 max retries (6) exceeded for provider polygon <nil>}"},
      {SignalError(CustomErrorKind::KindHTTPStatus, "", base::Errorf("status {}: {}", 403, "{\"status\":\"NOT_AUTHORIZED\"}")),
       "&{12  status 403: {\"status\":\"NOT_AUTHORIZED\"}}"},
      {SignalError(CustomErrorKind::KindUnclassified, "request cancelled during throttle sleep", base::Canceled()),
       "&{0 request cancelled during throttle sleep context canceled}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.Text(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

TEST(CustomErrorTest, CancellationTestLooksThroughTheCauseChainOnly) {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  ctx->Cancel();
  auto transport = SignalError(CustomErrorKind::KindTransport, "",
                               base::Errorf("API request failed: {}", base::Errorf("get: {}", *ctx->Err())));
  EXPECT_TRUE(transport.IsCancellation());

  auto throttled = SignalError(CustomErrorKind::KindUnclassified, "request cancelled during throttle sleep", *ctx->Err());
  EXPECT_TRUE(throttled.IsCancellation());

  // The kind and added message do not matter: no cancellation in the chain, no cancellation.
  EXPECT_FALSE(SignalError(CustomErrorKind::KindRetryAborted, "context cancelled during throttle and retry",
                           std::nullopt)
                   .IsCancellation());
  EXPECT_FALSE(SignalError(CustomErrorKind::KindTransport, "", base::Error("context canceled")).IsCancellation());
}

}  // namespace
}  // namespace qv::errors
