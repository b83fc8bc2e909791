/*
 * Checks the URL helpers: RedactURL hides API key values in a query, URL::Parse accepts only
 * absolute HTTP or HTTPS addresses, and SameOrigin compares scheme, host and effective port.
 */
#include "providers/url.h"

#include <gtest/gtest.h>

namespace qv::providers {
namespace {

TEST(URLTest, RedactMasksEveryAPIKeyValueAndKeepsTheRest) {
  // Only a parameter named exactly apikey, in any letter case, is masked, even when its value is
  // empty; near names, the fragment, empty segments and value-less parameters stay untouched.
  const std::pair<const char*, const char*> cases[] = {
      {"https://www.alphavantage.co/query?function=LISTING_STATUS&apikey=SECRET",
       "https://www.alphavantage.co/query?function=LISTING_STATUS&apikey=REDACTED"},
      {"https://x/query?apikey=SECRET&symbol=IBM", "https://x/query?apikey=REDACTED&symbol=IBM"},
      {"https://x/v3?cursor=abc&apiKey=SECRET#frag",
       "https://x/v3?cursor=abc&apiKey=REDACTED#frag"},
      {"https://x/v3?myapikey=1&apikeys=2", "https://x/v3?myapikey=1&apikeys=2"},
      {"https://x/v3/reference/tickers", "https://x/v3/reference/tickers"},
      {"https://x/q?apikey=", "https://x/q?apikey=REDACTED"},
      {"https://x/q?a=1&&apikey=S&b", "https://x/q?a=1&&apikey=REDACTED&b"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(RedactURL(input), expected) << input;
}

TEST(URLTest, ParseAcceptsAbsoluteHTTPAddressesOnly) {
  auto ok = URL::Parse("http://127.0.0.1:8080/v3/reference/tickers?cursor=YWJj&limit=1000");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->String(), "http://127.0.0.1:8080/v3/reference/tickers?cursor=YWJj&limit=1000");
  for (const char* bad :
       {"", "/v3/reference/tickers", "ftp://example.com/x", "https://", "http://exa mple.com/"}) {
    // Refused are an empty string, a path alone, another scheme, a scheme without a host, and a
    // space in the host.
    EXPECT_FALSE(URL::Parse(bad).ok()) << bad;
  }
}

TEST(URLTest, OriginsCompareAsURLs) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Scheme and host compare without regard to case, a default port equals an omitted one, and user
  // info is ignored; the host is what follows "@", so the "@" case points at another site.
  const Case cases[] = {
      {"https://api.massive.com:443/v3/reference/tickers?cursor=x", "https://api.massive.com",
       true},
      {"HTTPS://API.Massive.COM/v3", "https://api.massive.com/v2", true},
      {"http://127.0.0.1:80/x", "http://127.0.0.1/y", true},
      {"HTTP://127.0.0.1:8080/x", "http://127.0.0.1:8080", true},
      {"https://user:pw@api.massive.com/v3", "https://api.massive.com", true},
      {"https://api.massive.com:8443/v3", "https://api.massive.com", false},
      {"http://api.massive.com:443/v3", "https://api.massive.com", false},  // scheme differs
      {"http://api.massive.com/v3", "https://api.massive.com", false},
      {"https://api.massive.com.evil.test/v3", "https://api.massive.com", false},
      {"https://api.massive.com@evil.test/v3", "https://api.massive.com", false},
      {"/v3/reference/tickers", "https://api.massive.com", false},
      {"ftp://api.massive.com/v3", "ftp://api.massive.com/v3", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    // Both argument orders are checked, so the comparison must be symmetric.
    EXPECT_EQ(SameOrigin(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(SameOrigin(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace qv::providers
