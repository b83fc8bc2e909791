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

// Cancels `ctx` after `delay` from a thread of its own (joined when the result goes away).
inline std::jthread CancelAfter(const base::ContextPtr& ctx, std::chrono::milliseconds delay) {
  return std::jthread([ctx, delay] {
    (void)base::Context::Background()->SleepFor(delay);
    ctx->Cancel();
  });
}

}  // namespace qv::fetchers::testing
