/*
 * Checks the Router through a served instance. Patterns ending in "/" match their whole subtree,
 * and the longest matching pattern wins. Other patterns match only their exact path. A subtree
 * pattern requested without its slash gets a 301 to the slashed form, with the query and the
 * path's original encoding kept. Anything unmatched gets a plain-text 404 marked nosniff.
 */
#include "server/http/router.h"

#include <gtest/gtest.h>

#include <string>

#include "http_test_client.h"

namespace qv::http {
namespace {

using testing::Fetch;
using testing::ServedServer;

// A handler that names itself in the body.
Handler named(std::string name) {
  // The lambda captures name by value, so the handler does not depend on the caller's string. The
  // write status is dropped because each case checks the body instead.
  return [name](const Request& req, ResponseWriter& w, const base::ContextPtr&) {
    (void)w.Write(name + " " + req.path);
  };
}

TEST(RouterTest, MatchesSubtreesExactPathsAndTheLongestPattern) {
  Router router;
  router.Handle("/app/", named("app"));
  router.Handle("/app/deep/", named("deep"));
  router.Handle("/query", named("query"));
  router.Handle("/standard/", named("standard"));
  ServedServer served(router);

  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string location;
  };
  // "/app/deeper" shows that a subtree match needs the slash: it falls to "/app/", not to
  // "/app/deep/".
  const Case cases[] = {
      {"/app/", 200, "app /app/", ""},
      {"/app/x/y.js", 200, "app /app/x/y.js", ""},
      {"/app/deep/", 200, "deep /app/deep/", ""},
      {"/app/deep/z", 200, "deep /app/deep/z", ""},
      {"/app/deeper", 200, "app /app/deeper", ""},
      {"/query", 200, "query /query", ""},
      {"/query/", 404, "404 page not found\n", ""},  // an exact pattern has no subtree
      {"/query/x", 404, "404 page not found\n", ""},
      {"/", 404, "404 page not found\n", ""},
      {"/nothing", 404, "404 page not found\n", ""},
      {"/app", 301, "", "/app/"},
      {"/app/deep", 301, "", "/app/deep/"},
      {"/standard?format=csv&x=%2F", 301, "", "/standard/?format=csv&x=%2F"},
      {"/st%61ndard", 301, "", "/st%61ndard/"},  // matched decoded, redirected as sent
  };
  for (const Case& c : cases) {
    auto response = Fetch(served.Port(), "GET", c.target);
    ASSERT_TRUE(response.ok()) << c.target;
    EXPECT_EQ(response->status, c.status) << c.target;
    EXPECT_EQ(response->body, c.body) << c.target;
    EXPECT_EQ(response->Header("Location").value_or(""), c.location) << c.target;
    if (c.status == 404) {
      EXPECT_EQ(response->Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(response->Header("X-Content-Type-Options"), "nosniff");
    }
  }
}

}  // namespace
}  // namespace qv::http
