#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "fake_provider/fake_provider.h"
#include "providers/api_provider.h"
#include "providers/url.h"

namespace qv::fetchers::testing {

// A fake provider on loopback and providers pointed at it.
class LoopbackTest : public ::testing::Test {
 protected:
  explicit LoopbackTest(fake::Options options = {}) : fake_(options) {}
  void SetUp() override { ASSERT_TRUE(fake_.Start().ok()); }

  std::shared_ptr<providers::APIProvider> polygon(std::string_view plan = "starter",
                                                  providers::ProviderOptions options = {}) {
    options.base_url = fake_.BaseURL();
    return providers::InitPolygonProvider("test-polygon-key", plan, std::move(options));
  }
  std::shared_ptr<providers::APIProvider> alphaVantage(providers::ProviderOptions options = {}) {
    options.base_url = fake_.BaseURL();
    return providers::InitAlphaVantageProvider("test-av-key", "free", std::move(options));
  }
  providers::URL url(const std::string& path_and_query) const {
    return providers::URL::Parse(fake_.BaseURL() + path_and_query).value();
  }

  fake::FakeProvider fake_;
};

// Lanes a thousand times narrower than Alpha Vantage's: retries that widen them wait
// milliseconds, not seconds.
inline constexpr providers::LaneSettings kQuickLanes{
    std::chrono::microseconds(200), std::chrono::microseconds(10), std::chrono::milliseconds(13)};

// Provider options with quick lanes and a quick transient back-off.
inline providers::ProviderOptions QuickRetries() {
  providers::ProviderOptions options;
  options.lanes = kQuickLanes;
  options.transient_backoff = std::chrono::milliseconds(10);
  return options;
}

// Cancels `ctx` from a thread of its own as soon as `condition` holds (it is checked every
// millisecond); the thread gives up when the result goes away.
template <class Condition>
std::jthread CancelWhen(const base::ContextPtr& ctx, Condition condition) {
  return std::jthread([ctx, condition](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (condition()) {
        ctx->Cancel();
        return;
      }
      (void)base::Context::Background()->SleepFor(std::chrono::milliseconds(1));
    }
  });
}

}  // namespace qv::fetchers::testing
