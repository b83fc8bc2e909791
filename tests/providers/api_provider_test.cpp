/*
 * Checks that the Polygon provider attaches its "Bearer" key header only to addresses on its own
 * origins. Those are the configured base URL's scheme, host and port, plus two fixed HTTPS hosts,
 * matched regardless of case. Another port, host name or scheme, a look-alike or userinfo-prefixed
 * host, or a bare path gets no header.
 */
#include "providers/api_provider.h"

#include <gtest/gtest.h>

namespace qv::providers {
namespace {

TEST(APIProviderTest, KeyGoesOnlyToTheProvidersOwnOrigins) {
  ProviderOptions gateway;
  gateway.base_url = "http://127.0.0.1:8080";
  auto polygon = InitPolygonProvider("secret", "free", gateway);
  struct Case {
    const char* address;
    bool authenticated;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v3/reference/tickers?cursor=abc", true},
      {"HTTP://127.0.0.1:8080/v3", true},
      {"https://api.polygon.io/v3/reference/tickers?cursor=abc", true},
      {"https://api.massive.com/v2/aggs/ticker/AAPL/range/1/day/1/2", true},
      {"https://api.massive.com:443/v3/reference/tickers?cursor=abc", true},  // the documented form
      {"HTTPS://API.POLYGON.IO/v3", true},
      {"http://127.0.0.1:8080/v3?apikey=x", true},
      {"http://127.0.0.1:9090/v3/reference/tickers", false},  // another port
      {"http://localhost:8080/v3/reference/tickers", false},  // another host name
      {"http://api.polygon.io/v3", false},                    // not over TLS
      {"http://api.massive.com:443/v3", false},               // TLS port, but not TLS
      {"https://api.polygon.io.evil.test/v3", false},
      {"https://evil.test@api.massive.com.evil.test/v3", false},
      {"/v3/reference/tickers", false},
  };
  for (const auto& c : cases) {
    const auto& headers = polygon->HeadersFor(c.address);
    // An empty header list means no key is sent.
    EXPECT_EQ(!headers.empty(), c.authenticated) << c.address;
    if (!headers.empty()) {
      EXPECT_EQ(headers.front().Value, "Bearer secret");
    }
  }
}

}  // namespace
}  // namespace qv::providers
