/*
 * Runs the CORS and host-check middleware against a real ServedServer over loopback, and calls
 * detail::hostAllowed directly. Each test walks a table of cases, checking status, body and
 * headers. The number of requests that reach the inner handler shows which ones the middleware
 * answers itself.
 */
#include "server/http/middleware.h"

#include <gtest/gtest.h>

#include <string>

#include "http_test_client.h"
#include "server/http/router.h"

namespace qv::http {
namespace {

using testing::Fetch;
using testing::ServedServer;

// Checks the headers the CORS wrapper adds under OriginPolicy{.any = true}; the optional from
// Header equals the string only when the header is present.
void expectCorsHeaders(const testing::HttpResponse& response, const std::string& what) {
  EXPECT_EQ(response.Header("Access-Control-Allow-Origin"), "*") << what;
  EXPECT_EQ(response.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS")
      << what;
  EXPECT_EQ(response.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization") << what;
  EXPECT_EQ(response.Header("Access-Control-Max-Age"), "3600") << what;
}

TEST(MiddlewareTest, CorsHeadersOnEveryAnswerAndOptionsAnsweredWithoutTheRouter) {
  int routed = 0;
  Router router;
  router.Handle("/ok", [&](const Request&, ResponseWriter& w, const base::ContextPtr&) {
    ++routed;
    (void)w.Write("fine");
  });
  // The host check sits inside CORS, so a 403 from the host check still carries CORS headers. An
  // OPTIONS is answered before the host check runs, as the OPTIONS case with Host evil.example
  // shows.
  ServedServer served(WithCors(WithHostCheck(router, "127.0.0.1"), OriginPolicy{.any = true}));

  struct Case {
    std::string method;
    std::string target;
    testing::HeaderList headers;
    int status;
    std::string body;
  };
  // Only the first case reaches the handler. /missing and /ok/ get the router's 404, because a
  // trailing slash does not match /ok. The wrong Host gets 403, and both OPTIONS requests are
  // answered 200 with an empty body, hence routed == 1 at the end.
  const Case cases[] = {
      {"GET", "/ok", {}, 200, "fine"},
      {"GET", "/missing", {}, 404, "404 page not found\n"},
      {"POST", "/ok/", {}, 404, "404 page not found\n"},
      {"GET", "/ok", {{"Host", "evil.example"}}, 403, "403 forbidden: host not allowed\n"},
      {"OPTIONS", "/ok", {}, 200, ""},
      {"OPTIONS", "/missing", {{"Host", "evil.example"}}, 200, ""},
  };
  for (const Case& c : cases) {
    const std::string what = c.method + " " + c.target;
    auto response = Fetch(served.Port(), c.method, c.target, c.headers);
    ASSERT_TRUE(response.ok()) << what;
    EXPECT_EQ(response->status, c.status) << what;
    EXPECT_EQ(response->body, c.body) << what;
    expectCorsHeaders(*response, what);
  }
  EXPECT_EQ(routed, 1);
}

TEST(MiddlewareTest, HostCheckAllowsLoopbackNamesAndTheBindAddressOnly) {
  struct Case {
    std::string host;
    std::string bind;
    bool allowed;
  };
  const Case cases[] = {
      {"localhost", "127.0.0.1", true},
      {"LocalHost:8080", "127.0.0.1", true},
      {"localhost.:8080", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1:80", "127.0.0.1", true},
      {"127.0.0.2:80", "127.0.0.1", true},
      {"[::1]", "127.0.0.1", true},
      {"[::1]:8080", "127.0.0.1", true},
      {"evil.example", "127.0.0.1", false},
      {"evil.example:8080", "127.0.0.1", false},
      {"localhost.evil.example", "127.0.0.1", false},
      {"127.0.0.1.nip.io", "127.0.0.1", false},
      {"192.168.1.5:8080", "127.0.0.1", false},
      {"192.168.1.5:8080", "192.168.1.5", true},
      {"192.168.1.6:8080", "192.168.1.5", false},
      {"myhost.lan", "myhost.lan", true},
      {"[fe80::1]:8080", "fe80::1", true},
      {"192.168.1.5:8080", "0.0.0.0", true},  // every interface: any address literal
      {"[fe80::1]:8080", "::", true},
      {"evil.example", "0.0.0.0", false},  // but never a name
      {"", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::hostAllowed(c.host, c.bind), c.allowed) << c.host << " bound to " << c.bind;
  }
}

// Pages of this service, pages on the loopback and listed origins may send requests; any other
// page is refused before the route runs, preflight included.
TEST(MiddlewareTest, RequestsFromOtherPagesAreRefused) {
  int routed = 0;
  ServedServer served(WithCors(WithHostCheck(
                                   [&](const Request&, ResponseWriter& w, const base::ContextPtr&) {
                                     ++routed;
                                     (void)w.Write("fine");
                                   },
                                   "0.0.0.0"),
                               OriginPolicy{.listed = {"https://tools.example.com"}}));
  struct Case {
    std::string method;
    testing::HeaderList headers;
    int status;
    std::string allow_origin;  // "" when the answer carries none
  };
  const Case cases[] = {
      {"GET", {}, 200, ""},
      {"POST", {{"Origin", "http://localhost:3055"}}, 200, "http://localhost:3055"},
      {"POST", {{"Origin", "http://127.0.0.1:8888"}}, 200, "http://127.0.0.1:8888"},
      {"GET", {{"Origin", "http://127.1.2.3"}}, 200, "http://127.1.2.3"},
      {"GET", {{"Origin", "http://[::1]:9000"}}, 200, "http://[::1]:9000"},
      {"GET", {{"Origin", "https://TOOLS.example.com"}}, 200, "https://TOOLS.example.com"},
      {"GET",
       {{"Origin", "http://192.168.1.5:3055"}, {"Host", "192.168.1.5:3055"}},
       200,
       "http://192.168.1.5:3055"},
      {"OPTIONS", {{"Origin", "http://localhost:5173"}}, 200, "http://localhost:5173"},
      {"POST", {{"Origin", "http://evil.example"}}, 403, ""},
      {"OPTIONS", {{"Origin", "http://evil.example"}}, 403, ""},
      {"GET", {{"Origin", "null"}}, 403, ""},
      {"GET", {{"Origin", "http://localhost.evil.example"}}, 403, ""},
      {"GET", {{"Origin", "file://localhost"}}, 403, ""},
      {"GET", {{"Origin", "http://192.168.1.5:3055"}, {"Host", "192.168.1.5:80"}}, 403, ""},
  };
  int allowed_gets = 0;
  for (const Case& c : cases) {
    // Labels each case by method and first header value, which is the Origin in every case that
    // has headers.
    const std::string what = c.method + " " + (c.headers.empty() ? "" : c.headers[0].second);
    auto response = Fetch(served.Port(), c.method, "/", c.headers);
    ASSERT_TRUE(response.ok()) << what;
    EXPECT_EQ(response->status, c.status) << what;
    if (c.status == 403) {
      EXPECT_EQ(response->body, "403 forbidden: origin not allowed\n") << what;
    }
    EXPECT_EQ(response->Header("Access-Control-Allow-Origin").value_or(""), c.allow_origin) << what;
    // Refused requests and OPTIONS, allowed preflights included, never reach the handler, so seven
    // answers here should count toward routed.
    if (c.status == 200 && c.method != "OPTIONS") ++allowed_gets;
  }
  EXPECT_EQ(routed, allowed_gets);
}

TEST(MiddlewareTest, RequestsWithoutHostPass) {
  ServedServer served(WithHostCheck(
      [](const Request&, ResponseWriter& w, const base::ContextPtr&) { (void)w.Write("ok"); },
      "127.0.0.1"));
  testing::HttpConnection connection(served.Port());
  // An HTTP/1.0 request with no Host line, sent raw because Send adds a Host by default; the host
  // check lets it reach the handler.
  connection.SendRaw("GET / HTTP/1.0\r\n\r\n");
  auto response = connection.Read();
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status, 200);
}

}  // namespace
}  // namespace qv::http
