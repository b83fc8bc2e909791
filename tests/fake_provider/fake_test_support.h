#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_provider/fake_provider.h"
#include "http_test_client.h"

namespace qv::fake::testing {

using Json = nlohmann::ordered_json;

inline std::int64_t NowMsForTest() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A provider payload from tests/fake_provider/testdata.
std::string ReadTestData(const std::string& name);
Json LoadJson(const std::string& name);

// Starts a FakeProvider for each test with the options the test class asks for.
class FakeProviderTest : public ::testing::Test {
 protected:
  explicit FakeProviderTest(Options options = {}) : options_(std::move(options)) {}

  void SetUp() override {
    fake_ = std::make_unique<FakeProvider>(options_);
    auto started = fake_->Start();
    ASSERT_TRUE(started.ok()) << started.error().Message();
  }

  std::string Url(const std::string& path_and_query) const {
    return fake_->BaseURL() + path_and_query;
  }

  // GET with the Polygon bearer key; the body must be JSON.
  Json GetJson(const std::string& path_and_query, long expected_status = 200);

  // Follows next_url from `first` until a page has none; every page must be 200 and carry
  // "results". Returns the rows of every page in order.
  std::vector<Json> WalkList(const std::string& first, int* pages = nullptr);

  Options options_;
  std::unique_ptr<FakeProvider> fake_;
  HttpTestClient client_;
};

}  // namespace qv::fake::testing
