// How answers travel: gzip content coding when the client allows it, chunked framing on demand.

#include <gtest/gtest.h>

#include "fake_provider/content_coding.h"
#include "fake_test_support.h"

namespace qv::fake::testing {
namespace {

// One JSON page of 50 rows and one CSV answer, so both formats are checked.
constexpr const char* kTickers = "/v3/reference/tickers?market=stocks&limit=50";
constexpr const char* kDailyCsv =
    "/query?function=TIME_SERIES_DAILY&symbol=AAPL&datatype=csv&apikey=test-av-key";

// Each answer carries its own request_id, so two bodies compare equal only after it is dropped.
Json withoutRequestId(const std::string& body) {
  Json json = Json::parse(body);
  json.erase("request_id");
  return json;
}

TEST(AcceptEncoding, GzipIsChosenOnlyWhenAdmitted) {
  const std::pair<const char*, bool> cases[] = {
      {"gzip", true},
      {"deflate, gzip;q=0.5", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"*", true},
      {"br, *;q=0.1", true},
      {"", false},
      {"identity", false},
      {"br, deflate", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"*, gzip;q=0", false},
  };
  // The cases expect that names are case-insensitive and x-gzip counts as gzip. A wildcard admits
  // gzip, q of zero in any spelling refuses it, and an explicit gzip;q=0 wins over a wildcard
  // listed before it.
  for (const auto& [header, gzip] : cases) EXPECT_EQ(AcceptsGzip(header), gzip) << header;
}

TEST_F(FakeProviderTest, AnswersAreGzippedWhenTheClientAllowsIt) {
  // Reference bodies are fetched first, before any fault or decoding setting changes what comes
  // back.
  const std::string plain = GetPolygon(client_, Url(kTickers)).body;
  const std::string plain_csv = client_.Get(Url(kDailyCsv)).body;

  Fetched raw = client_.Get(
      Url(kTickers), {"Authorization: Bearer test-polygon-key", "Accept-Encoding: gzip, deflate"});
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.Header("content-encoding"), "gzip");
  ASSERT_GE(raw.body.size(), 2u);
  EXPECT_EQ(raw.body.substr(0, 2), "\x1f\x8b") << "the gzip magic";
  // Compression must make the body shorter than the plain one.
  EXPECT_LT(raw.body.size(), plain.size());

  // With decoding on, the content-encoding header still reads gzip while the body arrives decoded,
  // which the next checks rely on.
  client_.DecodeContent(true);
  Fetched decoded = GetPolygon(client_, Url(kTickers));
  EXPECT_EQ(decoded.code, CURLE_OK);
  EXPECT_EQ(decoded.Header("content-encoding"), "gzip");
  EXPECT_EQ(withoutRequestId(decoded.body), withoutRequestId(plain));
  EXPECT_EQ(client_.Get(Url(kDailyCsv)).body, plain_csv);

  // Error answers are encoded the same way.
  fake_->AddFault({"/v3/", FaultKind::kStatus, 429});
  Fetched limited = GetPolygon(client_, Url(kTickers));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.Header("content-encoding"), "gzip");
  EXPECT_EQ(Json::parse(limited.body)["status"], "ERROR");

  client_.DecodeContent(false);
  // Decoding is off again, so a gzip answer would show as raw bytes. q=0 refuses gzip, and the
  // answer must come back plain.
  Fetched refused = client_.Get(Url(kTickers), {"Authorization: Bearer test-polygon-key",
                                                "Accept-Encoding: gzip;q=0, identity"});
  EXPECT_EQ(refused.Header("content-encoding"), "");
  EXPECT_EQ(withoutRequestId(refused.body), withoutRequestId(plain));
}

// Gzip is off, so chunk framing is the only transformation and bodies can be read as sent.
Options chunkedWithoutGzip() {
  Options options;
  options.gzip = false;
  options.chunked = true;
  return options;
}

class ChunkedTest : public FakeProviderTest {
 protected:
  ChunkedTest() : FakeProviderTest(chunkedWithoutGzip()) {}
};

TEST_F(ChunkedTest, ChunkedAnswersArriveWholeOnAKeptConnection) {
  client_.DecodeContent(true);
  Fetched first = GetPolygon(client_, Url(kTickers));
  EXPECT_EQ(first.code, CURLE_OK);
  EXPECT_EQ(first.Header("transfer-encoding"), "chunked");
  // Chunked framing and a Content-Length are not sent together, so the length header must be
  // absent.
  EXPECT_EQ(first.Header("content-length"), "");
  EXPECT_EQ(first.Header("content-encoding"), "") << "gzip is off";
  Json page = Json::parse(first.body);
  EXPECT_EQ(page["results"].size(), 50u);

  Fetched csv = client_.Get(Url(kDailyCsv));
  EXPECT_EQ(csv.Header("transfer-encoding"), "chunked");
  EXPECT_TRUE(csv.body.starts_with("timestamp,open,high,low,close,volume"));
  // Zero new connections means the client reused the connection, which it can only do if the
  // terminating chunk marked where the answer ended.
  EXPECT_EQ(csv.new_connections, 0) << "the last chunk ended the answer";

  // A slow answer comes in many chunks and still ends properly.
  fake_->AddFault({"/v3/", FaultKind::kSlow, 200, 1, std::chrono::milliseconds(20)});
  Fetched slow = GetPolygon(client_, Url(kTickers));
  EXPECT_EQ(slow.code, CURLE_OK);
  EXPECT_EQ(withoutRequestId(slow.body), withoutRequestId(first.body));
  // After the slow answer the connection is still reused.
  EXPECT_EQ(GetPolygon(client_, Url(kTickers)).new_connections, 0);

  // An empty body (204) is sent without framing.
  fake_->AddFault({"/v3/", FaultKind::kStatus, 204});
  Fetched empty = GetPolygon(client_, Url(kTickers));
  EXPECT_EQ(empty.status, 204);
  // A 204 carries no body, so it carries no Transfer-Encoding header either.
  EXPECT_EQ(empty.Header("transfer-encoding"), "");
  // The following request is 200 again, so the empty answer left nothing behind on the connection.
  EXPECT_EQ(GetPolygon(client_, Url(kTickers)).status, 200);
}

}  // namespace
}  // namespace qv::fake::testing
