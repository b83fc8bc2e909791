// Alpha Vantage's daily request quota, with the real binary against the fake provider: the free
// plan's 25 requests a day are counted in the database, so neither waiting nor a restart sends
// another that day, and the next UTC day sends again; the provider's own daily-limit answer stops
// a plan without a counted limit the same way. The quota reads its UTC day from a clock moved by
// QUORVANE_TEST_QUOTA_CLOCK_AHEAD_MS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "http_e2e_client.h"
#include "service_harness.h"
#include "stored_bars.h"
#include "ws_test_client.h"

namespace qv::e2e {
namespace {

using ::testing::HasSubstr;

constexpr const char* kBars = "stockbarsalphavantage";
constexpr const char* kList = "tickerslistalphavantage";

// How far ahead of the real clock the next noon UTC lies: a quota clock set there is half a day
// from either midnight, whenever the test runs.
std::int64_t aheadToNoonUtc() {
  const std::int64_t now = NowMillis();
  std::int64_t noon = now / kDayMs * kDayMs + kDayMs / 2;
  if (noon <= now) noon += kDayMs;
  return noon - now;
}

std::string quotaClock(std::int64_t ahead_ms) {
  return "QUORVANE_TEST_QUOTA_CLOCK_AHEAD_MS=" + std::to_string(ahead_ms);
}

// The real time at which a quota clock `ahead_ms` ahead reaches its next midnight UTC.
std::int64_t nextQuotaMidnight(std::int64_t ahead_ms) {
  return ((NowMillis() + ahead_ms) / kDayMs + 1) * kDayMs - ahead_ms;
}

std::size_t alphaVantageRequests(const FakeProviderProcess& fake) {
  std::size_t count = 0;
  for (const FakeRequest& request : fake.Requests()) count += request.target.starts_with("/query");
  return count;
}

// The runtime statuses the live channel sends (one every two seconds).
class LiveStatus {
 public:
  explicit LiveStatus(int port) {
    auto connected = testing::WsClient::Connect(static_cast<uint16_t>(port));
    if (!connected.ok()) throw std::runtime_error(connected.error().Message());
    client_ = std::move(connected).value();
  }

  // Reads statuses until `source_id`'s satisfies `done` and returns that entry; throws when the
  // connection ends or a minute passes first.
  nlohmann::json WaitFor(const std::string& source_id,
                         const std::function<bool(const nlohmann::json&)>& done) {
    const std::int64_t give_up = NowMillis() + 60'000;
    while (NowMillis() < give_up) {
      nlohmann::json entry = nextEntry(source_id);
      if (done(entry)) return entry;
    }
    throw std::runtime_error("no such status of " + source_id);
  }

  // `source_id`'s entry in the status after the next `count`.
  nlohmann::json After(int count, const std::string& source_id) {
    for (int i = 1; i < count; ++i) nextEntry(source_id);
    return nextEntry(source_id);
  }

 private:
  nlohmann::json nextEntry(const std::string& source_id) {
    for (;;) {
      base::Result<std::string> message = client_->Read();
      if (!message.ok()) throw std::runtime_error(message.error().Message());
      const nlohmann::json envelope = nlohmann::json::parse(*message);
      if (envelope.value("type", "") != "runtimeStatus:full") continue;
      for (const nlohmann::json& entry : envelope.at("payload").at("statuses"))
        if (entry.at("fetcherSourceID") == source_id) return entry;
      throw std::runtime_error("no status of " + source_id + ": " + *message);
    }
  }

  std::unique_ptr<testing::WsClient> client_;
};

bool heldBack(const nlohmann::json& entry) {
  return entry.at("lastError").is_string() && entry.at("retryAt").is_number();
}

TEST(QuotaTest, TheFreePlanSendsTwentyFiveRequestsADay) {
  FakeProviderProcess fake(40);
  ASSERT_GT(ServedAlphaVantageSymbols(fake).size(), 25u) << "more symbols than a day's requests";
  fake.ClearRequests();
  testing::TempDir dir;
  std::ofstream(dir / "quorvane-config.json")
      << ServiceConfig({kAlphaVantageTickers, kAlphaVantageDailyBars}, "debug", "free");
  const std::int64_t ahead = aheadToNoonUtc();
  const std::string failed = "[JOB] fail " + std::string(kBars) + " in ";

  {
    // The list takes one request, the bars the other 24, then fail.
    ServiceProcess service(dir.path(), fake.BaseURL(), {quotaClock(ahead)});
    const int port = WaitUntilListening(service).port;
    ASSERT_TRUE(service.WaitForLine(failed, std::chrono::seconds(120))) << service.Output();
    nlohmann::json bars;
    {
      OutputDrain drain(service);
      LiveStatus live(port);
      live.WaitFor(kBars, heldBack);
      // Three more statuses, six seconds in which the fetcher scan runs thirty times.
      bars = live.After(3, kBars);
    }
    EXPECT_EQ(alphaVantageRequests(fake), 25u);
    ASSERT_TRUE(heldBack(bars)) << bars.dump();
    EXPECT_THAT(bars.at("lastError").get<std::string>(),
                HasSubstr("Alpha Vantage daily request quota of this key is used up (25 requests "
                          "per UTC day): no request before "));
    EXPECT_NEAR(bars.at("retryAt").get<std::int64_t>(), nextQuotaMidnight(ahead), 2000);
    ASSERT_EQ(service.Interrupt(), 0) << service.Errors();
    EXPECT_EQ(Occurrences(service.Output(), failed), 1u) << service.Output();
  }
  {
    const ReadOnlyDatabase db(dir / "quorvane-database.db");
    const auto rows = db.Rows("SELECT provider, key_hash, requests, used_up FROM _provider_quota");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"alphavantage", base::Sha256Hex(kAlphaVantageKey),
                                                 "25", "0"}));
  }

  {
    // A restart the same day sends nothing.
    fake.ClearRequests();
    ServiceProcess service(dir.path(), fake.BaseURL(), {quotaClock(ahead)});
    ASSERT_TRUE(service.WaitForLine(failed, std::chrono::seconds(120))) << service.Output();
    ASSERT_EQ(service.Interrupt(), 0) << service.Errors();
    EXPECT_EQ(alphaVantageRequests(fake), 0u);
  }

  {
    // The next day brings another 25 requests, which the bars use up again.
    fake.ClearRequests();
    ServiceProcess service(dir.path(), fake.BaseURL(), {quotaClock(ahead + kDayMs)});
    ASSERT_TRUE(service.WaitForLine(failed, std::chrono::seconds(120))) << service.Output();
    ASSERT_EQ(service.Interrupt(), 0) << service.Errors();
    EXPECT_EQ(alphaVantageRequests(fake), 25u);
  }
  const ReadOnlyDatabase db(dir / "quorvane-database.db");
  std::vector<std::string> per_day;
  for (const auto& row : db.Rows("SELECT requests FROM _provider_quota ORDER BY utc_day"))
    per_day.push_back(row[0]);
  EXPECT_EQ(per_day, (std::vector<std::string>{"25", "25"}));
}

TEST(QuotaTest, TheDailyLimitAnswerStopsAPlanWithoutACountedLimit) {
  FakeProviderProcess fake(8);
  fake.AddFault(R"({"path":"/query","kind":"av_daily_limit","times":0})");
  testing::TempDir dir;
  std::ofstream(dir / "quorvane-config.json")
      << ServiceConfig({kAlphaVantageTickers, kAlphaVantageDailyBars}, "debug", "premium");
  const std::int64_t ahead = aheadToNoonUtc();
  const std::string failed = "[JOB] fail " + std::string(kList) + " in ";

  {
    ServiceProcess service(dir.path(), fake.BaseURL(), {quotaClock(ahead)});
    const int port = WaitUntilListening(service).port;
    ASSERT_TRUE(service.WaitForLine(failed, std::chrono::seconds(120))) << service.Output();
    nlohmann::json list;
    {
      OutputDrain drain(service);
      LiveStatus live(port);
      live.WaitFor(kList, heldBack);
      list = live.After(3, kList);
    }
    EXPECT_EQ(alphaVantageRequests(fake), 1u);
    ASSERT_TRUE(heldBack(list)) << list.dump();
    const std::string error = list.at("lastError").get<std::string>();
    EXPECT_THAT(error, HasSubstr("Alpha Vantage daily request limit reached"));
    EXPECT_EQ(error.find(kAlphaVantageKey), std::string::npos) << error;
    EXPECT_NEAR(list.at("retryAt").get<std::int64_t>(), nextQuotaMidnight(ahead), 2000);
    ASSERT_EQ(service.Interrupt(), 0) << service.Errors();
  }
  {
    fake.ClearRequests();
    ServiceProcess service(dir.path(), fake.BaseURL(), {quotaClock(ahead)});
    ASSERT_TRUE(service.WaitForLine(failed, std::chrono::seconds(120))) << service.Output();
    ASSERT_EQ(service.Interrupt(), 0) << service.Errors();
    EXPECT_EQ(alphaVantageRequests(fake), 0u);
    EXPECT_THAT(service.Output(), HasSubstr("Alpha Vantage daily request quota of this key is "
                                            "used up: no request before "));
  }
  {
    fake.ClearFaults();
    fake.ClearRequests();
    ServiceProcess service(dir.path(), fake.BaseURL(), {quotaClock(ahead + kDayMs)});
    ASSERT_TRUE(service.WaitForLine(JobDone(kBars), std::chrono::seconds(120))) << service.Output();
    ASSERT_EQ(service.Interrupt(), 0) << service.Errors();
    EXPECT_GT(alphaVantageRequests(fake), 1u);
  }
}

}  // namespace
}  // namespace qv::e2e
