/*
 * Drives HttpClient against a local fake provider that is started afresh for each fixture test,
 * then checks what the fake recorded and how each failure is reported. A transport failure before
 * any response comes back as a failed Result whose error carries the OS errno or an error code. A
 * body that breaks after the status line leaves the Result ok with status 200 and sets body_error
 * instead. Other tests cover header validation, gzip and chunked decoding, cancellation through a
 * context, and one client shared by many threads.
 */
#include "providers/http_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "fake_provider/fake_provider.h"

namespace qv::providers {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class HttpClientTest : public ::testing::Test {
 protected:
  // Every TEST_F here needs the fake listening before tickersURL or BaseURL is used, so a failed
  // start stops the test at once.
  void SetUp() override { ASSERT_TRUE(fake_.Start().ok()); }

  URL tickersURL() const {
    return URL::Parse(fake_.BaseURL() + "/v3/reference/tickers?limit=5").value();
  }
  // The header name is given in lower case; the first test shows the fake still records its value
  // as the authorization the client sent.
  std::vector<Header> bearer() const { return {{"authorization", "Bearer test-polygon-key"}}; }

  // Builds a fresh GET on the tickers path with the bearer header on every call, so loops and
  // threads can call it repeatedly.
  base::Result<HttpResponse> get(const HttpClient& client, const base::Context& ctx) {
    auto request = HttpRequest::Get(tickersURL(), bearer());
    EXPECT_TRUE(request.ok());
    return client.Do(ctx, request.value());
  }

  fake::FakeProvider fake_;
};

TEST_F(HttpClientTest, ReadsTheWholeBodyAndSendsCanonicalHeaders) {
  HttpClient client;
  auto response = get(client, *base::Context::Background());
  ASSERT_TRUE(response.ok()) << response.error().Message();
  EXPECT_EQ(response->status, 200);
  EXPECT_FALSE(response->body_error.has_value());
  EXPECT_NE(response->body.find("\"results\""), std::string::npos);
  // Exactly one request reached the fake, so the client sent no second request for a 200 answer.
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(fake_.Requests()[0].authorization, "Bearer test-polygon-key");
  EXPECT_EQ(fake_.Requests()[0].target, "/v3/reference/tickers?limit=5");
}

TEST_F(HttpClientTest, RejectsHeadersThatCannotBeSent) {
  // Each is refused when the request is built, before any connection: a CR LF inside a value, a
  // space in a name, and an empty name.
  EXPECT_FALSE(HttpRequest::Get(tickersURL(), {{"X-Key", "a\r\nInjected: 1"}}).ok());
  EXPECT_FALSE(HttpRequest::Get(tickersURL(), {{"Bad Name", "v"}}).ok());
  EXPECT_FALSE(HttpRequest::Get(tickersURL(), {{"", "v"}}).ok());
}

// Each broken answer must be told apart by the error chain, because retrying depends on it.
TEST_F(HttpClientTest, ClassifiesBrokenBodies) {
  // The 700 ms limit lies well below the 5 s given to the stall fault, so the stall case can only
  // end by the client's own timeout.
  HttpClient client(HttpClientOptions{milliseconds(700)});
  struct Case {
    const char* name;
    fake::FaultKind kind;
    bool (*check)(const base::Error&);
  };
  const Case cases[] = {
      {"stall past the time limit", fake::FaultKind::kStall,
       [](const base::Error& e) { return e.Is(base::ErrorCode::kTimeout); }},
      {"reset in the middle", fake::FaultKind::kResetMidBody,
       [](const base::Error& e) { return e.SystemErrno() == ECONNRESET; }},
      {"shorter than announced", fake::FaultKind::kTruncate,
       [](const base::Error& e) { return e.Is(base::ErrorCode::kEndOfStream); }},
  };
  for (const Case& c : cases) {
    // A new fault is added before each round, so every case gets its own broken answer from the
    // fake.
    fake_.AddFault({"/v3/reference/tickers", c.kind, 200, 1, seconds(5)});
    auto response = get(client, *base::Context::Background());
    // The status line and headers arrived intact, so the call itself succeeds and the fault shows
    // only in body_error.
    ASSERT_TRUE(response.ok()) << c.name << ": " << response.error().Message();
    EXPECT_EQ(response->status, 200) << c.name;
    ASSERT_TRUE(response->body_error.has_value()) << c.name;
    EXPECT_TRUE(c.check(*response->body_error))
        << c.name << ": " << response->body_error->Message();
  }
}

TEST_F(HttpClientTest, RefusedConnectionCarriesTheOSError) {
  HttpClient client;
  // A port that was just free: nothing listens there.
  std::uint16_t closed_port;
  {
    fake::FakeProvider other;
    ASSERT_TRUE(other.Start().ok());
    // The port is read while the other fake listens, and it becomes free once that fake goes out
    // of scope at the closing brace.
    closed_port = other.Port();
  }
  auto request =
      HttpRequest::Get(URL::Parse(fmt::format("http://127.0.0.1:{}/x", closed_port)).value(), {});
  auto response = client.Do(*base::Context::Background(), request.value());
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().SystemErrno(), ECONNREFUSED);
  EXPECT_NE(response.error().Message().find("connection refused"), std::string::npos)
      << response.error().Message();
}

TEST_F(HttpClientTest, UnresolvableHostIsANameResolutionFailure) {
  HttpClient client;
  // The ".invalid" top-level domain never resolves, with or without a network.
  auto request =
      HttpRequest::Get(URL::Parse("http://quotes.invalid/v3/reference/tickers").value(), {});
  auto response = client.Do(*base::Context::Background(), request.value());
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().Is(base::ErrorCode::kNameResolution)) << response.error().Message();
}

// Providers compress large pages when asked and may stream them in chunks; either way the caller
// gets the decoded body.
TEST(HttpClientEncodingTest, DecodesCompressedAndChunkedAnswers) {
  struct Case {
    const char* name;
    bool gzip;
    bool chunked;
  };
  for (const Case& c : {Case{"gzip", true, false}, Case{"chunked", false, true},
                        Case{"gzip, chunked", true, true}}) {
    fake::Options options;
    options.gzip = c.gzip;
    options.chunked = c.chunked;
    // Each case gets its own fake, because gzip and chunked are set through its options at
    // construction.
    fake::FakeProvider fake(options);
    ASSERT_TRUE(fake.Start().ok());
    HttpClient client;
    auto request =
        HttpRequest::Get(URL::Parse(fake.BaseURL() + "/v3/reference/tickers?limit=1000").value(),
                         {{"Authorization", "Bearer test-polygon-key"}});
    auto response = client.Do(*base::Context::Background(), request.value());
    ASSERT_TRUE(response.ok()) << c.name << ": " << response.error().Message();
    EXPECT_EQ(response->status, 200) << c.name;
    EXPECT_FALSE(response->body_error.has_value()) << c.name;
    // content_encoding still reports gzip although body already holds the decoded text, as the
    // brace checks below show.
    EXPECT_EQ(response->content_encoding, c.gzip ? "gzip" : "") << c.name;
    EXPECT_EQ(response->body.front(), '{') << c.name;
    EXPECT_EQ(response->body.back(), '}') << c.name;
    EXPECT_NE(response->body.find("\"results\""), std::string::npos) << c.name;
  }
}

TEST_F(HttpClientTest, CancellationAbortsAStalledTransfer) {
  HttpClient client;
  // The stall lasts 30 s, far past the 300 ms after which the other thread cancels, so only
  // cancellation can end the call in time.
  fake_.AddFault({"/v3/reference/tickers", fake::FaultKind::kStall, 200, 1, seconds(30)});
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::jthread canceller([ctx] {
    (void)base::Context::Background()->SleepFor(milliseconds(300));
    ctx->Cancel();
  });
  auto response = get(client, *ctx);
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().IsCancellation()) << response.error().Message();
  // Cancellation ended the one transfer without any new attempt.
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(HttpClientTest, ManyThreadsShareOneClient) {
  HttpClient client;
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto response = get(client, *base::Context::Background());
        if (response.ok() && response->status == 200 && !response->body_error) ++ok;
      }
    });
  }
  // Clearing the vector joins all eight jthreads, so every increment of ok is done before it is
  // read; 8 threads × 5 calls gives 40.
  threads.clear();
  EXPECT_EQ(ok.load(), 40);
}

}  // namespace
}  // namespace qv::providers
