/*
 * Drives ThrottleAndRetry for a daily Alpha Vantage CSV request against a fake server on the
 * loopback, with faults that make the fake answer with notices. Notices that no retry can mend end
 * the request after one send. Per-minute and per-second notices widen the AVStocks lane and retry,
 * until the attempts run out, and cancelling the context ends a back-off wait. A DailyRequestQuota
 * kept in a SQLite file counts each send and refuses before sending once the day's requests are
 * used up or the provider has reported its daily limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "fetchers/engine/daily_request_quota.h"
#include "fetchers/engine/request.h"
#include "loopback_fixture.h"
#include "storage/sqlite/sqlite_storage.h"
#include "storage/storage.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::fetchers {
namespace {

using errors::CustomErrorKind;
using providers::FetcherCategory;
using std::chrono::milliseconds;

constexpr const char* kDaily =
    "/query?function=TIME_SERIES_DAILY&symbol=IBM&datatype=csv&apikey=test-av-key";

class AlphaVantageRequestTest : public testing::LoopbackTest {
 protected:
  // Every test sends through the AVStocks lane, the same lane that laneOf reads.
  RetryResult fetchDaily(providers::APIProvider& provider, const base::Context& ctx) {
    return ThrottleAndRetry(ctx, &provider, url(kDaily), FetcherCategory::AVStocks);
  }
  // The current spacing of that lane shows whether a notice widened it.
  static providers::RateLimiter::Nanos laneOf(providers::APIProvider& provider) {
    return provider.Lane(FetcherCategory::AVStocks)->CurrentThrottle();
  }
  const base::Context& background() { return *base::Context::Background(); }
};

struct NoticeCase {
  const char* name;
  fake::FaultKind fault;
  std::string cause_start;
};
void PrintTo(const NoticeCase& c, std::ostream* os) {
  *os << c.name;
}

class AlphaVantageNoticeTest : public AlphaVantageRequestTest,
                               public ::testing::WithParamInterface<NoticeCase> {};

// Answers that no retry can mend end the request at once, as failures that quote the provider.
TEST_P(AlphaVantageNoticeTest, FailsAtOnceQuotingTheProviderWithTheKeyMasked) {
  auto provider = alphaVantage();
  // Count 0 makes every attempt get the notice, as the seven sends in the exhaust test show, while
  // 1 gives one notice and then normal answers.
  fake_.AddFault({"/query", GetParam().fault, 200, 0});
  RetryResult result = fetchDaily(*provider, background());
  // The failure sits in Err, not LoopErr: the retry loop did not run out, it stopped at once.
  EXPECT_FALSE(result.LoopErr.has_value());
  ASSERT_TRUE(result.Err.has_value());
  EXPECT_EQ(result.Err->Kind, CustomErrorKind::KindHTTPStatus);
  ASSERT_TRUE(result.Err->Err.has_value());
  const std::string cause = result.Err->Err->Message();
  EXPECT_TRUE(cause.starts_with(GetParam().cause_start)) << cause;
  // The key in the query must not reach the message; the daily-limit case shows it replaced by
  // REDACTED.
  EXPECT_EQ(cause.find("test-av-key"), std::string::npos) << cause;
  EXPECT_EQ(result.Status, 200);
  EXPECT_TRUE(result.Body.empty());
  // One send only: no retry was tried.
  EXPECT_EQ(fake_.Requests().size(), 1u);
  // The expected spacing stays at 200 ms, so an unmendable notice leaves the lane as it was.
  EXPECT_EQ(laneOf(*provider), milliseconds(200));
}

INSTANTIATE_TEST_SUITE_P(
    Notices, AlphaVantageNoticeTest,
    ::testing::Values(
        NoticeCase{"DailyLimitQuotingTheKey", fake::FaultKind::kAVDailyLimitWithKey,
                   "Alpha Vantage daily request limit reached, no request can succeed before "
                   "tomorrow: Information: We have detected your API key as REDACTED and our "
                   "standard API rate limit is 25 requests per day."},
        NoticeCase{"DailyLimit", fake::FaultKind::kAVInformation,
                   "Alpha Vantage daily request limit reached"},
        NoticeCase{"ErrorMessage", fake::FaultKind::kAVIndentedError,
                   "Alpha Vantage error answer: Error Message: Invalid API call."},
        NoticeCase{"EmptyObject", fake::FaultKind::kAVEmptyObject,
                   "Alpha Vantage error answer: an empty JSON object"}),
    [](const ::testing::TestParamInfo<NoticeCase>& info) { return std::string(info.param.name); });

TEST_F(AlphaVantageRequestTest, ShortWindowLimitsWidenTheLaneAndRetry) {
  for (fake::FaultKind notice : {fake::FaultKind::kAVNote, fake::FaultKind::kAVPerSecondLimit}) {
    // A fresh provider for each notice, so each run starts from the quick lanes' initial spacing.
    auto provider = alphaVantage(testing::QuickRetries());
    fake_.ClearRequests();
    fake_.AddFault({"/query", notice, 200, 1});
    RetryResult result = fetchDaily(*provider, background());
    EXPECT_FALSE(result.LoopErr.has_value());
    ASSERT_FALSE(result.Err.has_value()) << result.Err->Text();
    EXPECT_TRUE(result.Body.starts_with("timestamp,open,high,low,close,volume")) << result.Body;
    EXPECT_EQ(fake_.Requests().size(), 2u);

    // Widened once, and the wider spacing stays after the answer that got through.
    providers::RateLimiter oracle(testing::kQuickLanes.initial, testing::kQuickLanes.min,
                                  testing::kQuickLanes.max);
    // One Increase on a limiter built with the same bounds gives the spacing expected after
    // exactly one widening.
    oracle.Increase();
    EXPECT_EQ(laneOf(*provider), oracle.CurrentThrottle());
  }
}

TEST_F(AlphaVantageRequestTest, LimitNoticesExhaustTheAttempts) {
  auto provider = alphaVantage(testing::QuickRetries());
  fake_.AddFault({"/query", fake::FaultKind::kAVNote, 200, 0});
  RetryResult result = fetchDaily(*provider, background());
  ASSERT_TRUE(result.LoopErr.has_value());
  EXPECT_EQ(result.LoopErr->Kind, CustomErrorKind::KindRetriesExhausted);
  // rfind at position 0 tests that the text starts with this prefix; seven attempts matches the
  // seven sends checked below.
  EXPECT_EQ(result.LoopErr->Text().rfind(
                "Alpha Vantage: gave up after 7 attempts: Alpha Vantage rate limit: Note: ", 0),
            0)
      << result.LoopErr->Text();
  EXPECT_EQ(fake_.Requests().size(), 7u);
}

TEST_F(AlphaVantageRequestTest, CancellationEndsTheBackOffWait) {
  auto provider = alphaVantage();
  // A lane already at its widest: the retry after the notice must wait 13 s for its slot.
  for (int i = 0; i < 10; ++i) provider->IncreaseDelayLane(FetcherCategory::AVStocks);
  fake_.AddFault({"/query", fake::FaultKind::kAVNote, 200, 0});
  ::qv::testing::LogCapture capture(/*level=*/4);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // Cancelled once the retry has begun its wait: the second wait the log shows.
  auto canceller = testing::CancelWhen(ctx, [&] {
    const std::string log = capture.Text();
    const std::string wait = "[HTTP] wait for throttle=";
    const std::size_t first = log.find(wait);
    // The first wait line belongs to the first send; a second appears only once the retry after
    // the notice is waiting.
    return first != std::string::npos && log.find(wait, first + 1) != std::string::npos;
  });
  RetryResult result = fetchDaily(*provider, *ctx);
  // Cancellation may surface as the loop's error or as the request's error, so whichever is set is
  // checked.
  const std::optional<errors::CustomError>& err = result.LoopErr ? result.LoopErr : result.Err;
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->IsCancellation()) << err->Text();
  // Still one send: the retry was cancelled before it went out.
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

// A provider whose key has a daily quota kept in a database file.
class AlphaVantageQuotaTest : public AlphaVantageRequestTest {
 protected:
  void SetUp() override {
    AlphaVantageRequestTest::SetUp();
    // The quota database lives in the test's temporary directory, fresh for each test.
    auto opened = storage::SqliteStorage::Open(background(), (dir_ / "quota.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    storage_ = std::move(opened).value();
  }
  // The quota is built on the test's storage and passed to the provider; nullopt means the plan
  // sets no limit.
  std::shared_ptr<providers::APIProvider> withQuota(std::optional<std::int64_t> limit) {
    providers::ProviderOptions options = testing::QuickRetries();
    options.base_url = fake_.BaseURL();
    auto quota = std::make_shared<DailyRequestQuota>(*storage_, "alphavantage", "Alpha Vantage",
                                                     "test-av-key", limit);
    return providers::InitAlphaVantageProvider("test-av-key", "free", options, quota);
  }
  static void expectQuotaRefusal(const RetryResult& result) {
    EXPECT_FALSE(result.LoopErr.has_value());
    ASSERT_TRUE(result.Err.has_value());
    ASSERT_TRUE(result.Err->Err.has_value());
    EXPECT_TRUE(result.Err->Err->Is(base::ErrorCode::kQuotaExhausted)) << result.Err->Text();
    // The refusal is marked as affecting every request, not just this one.
    EXPECT_TRUE(result.Err->AffectsEveryRequest());
  }

  ::qv::testing::TempDir dir_;
  std::unique_ptr<storage::Storage> storage_;
};

TEST_F(AlphaVantageQuotaTest, NothingIsSentOnceTheDailyRequestsAreUsedUp) {
  auto provider = withQuota(3);
  ASSERT_FALSE(fetchDaily(*provider, background()).Err.has_value());
  // A retried request counts each time it is sent.
  fake_.AddFault({"/query", fake::FaultKind::kAVPerSecondLimit, 200, 1});
  ASSERT_FALSE(fetchDaily(*provider, background()).Err.has_value());
  // Three sends so far, one for the first fetch and two for the retried one, which uses up the
  // limit of 3.
  EXPECT_EQ(fake_.Requests().size(), 3u);

  RetryResult refused = fetchDaily(*provider, background());
  expectQuotaRefusal(refused);
  // The refused fetch sent nothing.
  EXPECT_EQ(fake_.Requests().size(), 3u);
  EXPECT_TRUE(provider->Quota()->RenewsIn().has_value());
}

// The provider's own daily-limit answer stops a key whose plan sets no limit: the next request is
// refused before it is sent.
TEST_F(AlphaVantageQuotaTest, TheDailyLimitAnswerStopsTheFollowingRequests) {
  auto provider = withQuota(std::nullopt);
  // The fake answers once with the daily-limit notice that quotes the key.
  fake_.AddFault({"/query", fake::FaultKind::kAVDailyLimitWithKey, 200, 1});
  RetryResult answered = fetchDaily(*provider, background());
  ASSERT_TRUE(answered.Err.has_value());
  // The provider's answer becomes the same quota error, and the quota now has a renewal time.
  EXPECT_TRUE(answered.Err->Err->Is(base::ErrorCode::kQuotaExhausted));
  EXPECT_TRUE(provider->Quota()->RenewsIn().has_value());

  expectQuotaRefusal(fetchDaily(*provider, background()));
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

}  // namespace
}  // namespace qv::fetchers
