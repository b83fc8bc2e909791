/*
 * Tests query and header lookup on a hand-filled Request and the two URL unescaping functions,
 * each against a table of inputs and expected results.
 */
#include "server/http/request.h"

#include <gtest/gtest.h>

#include "server/http/url.h"

namespace qv::http {
namespace {

TEST(RequestTest, QueryValueDecodesTheFirstWellFormedValue) {
  Request req;
  req.raw_query = "format=CSV&empty=&bare&sp=a+b%20c&dup=1&dup=2&bad=%zz&bad=ok&%66ormat2=x&&";
  struct Case {
    std::string key;
    std::optional<std::string> value;
  };
  // Keys match after decoding and with letter case, so %66ormat2 answers format2 and FORMAT finds
  // nothing. The first pair whose value decodes wins: bad skips %zz and yields ok. A bare key
  // gives an empty string, and + becomes a space.
  const Case cases[] = {
      {"format", "CSV"},
      {"empty", ""},
      {"bare", ""},
      {"sp", "a b c"},
      {"dup", "1"},
      {"bad", "ok"},
      {"format2", "x"},
      {"missing", std::nullopt},
      {"FORMAT", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(req.QueryValue(c.key), c.value) << c.key;
}

TEST(RequestTest, HeaderIgnoresLetterCaseAndTakesTheFirst) {
  Request req;
  req.headers = {{"Content-Type", "text/csv"}, {"X-Twice", "first"}, {"x-twice", "second"}};
  EXPECT_EQ(req.Header("content-type"), "text/csv");
  EXPECT_EQ(req.Header("X-TWICE"), "first");
  EXPECT_EQ(req.Header("Host"), std::nullopt);
}

TEST(UrlTest, Unescaping) {
  struct Case {
    std::string text;
    std::optional<std::string> path;
    std::optional<std::string> query;
  };
  // Only query unescaping turns + into a space; a % not followed by two hex digits makes both
  // return nullopt.
  const Case cases[] = {
      {"A%2FB", "A/B", "A/B"},
      {"a+b", "a+b", "a b"},
      {"%e2%82%AC", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"100%", std::nullopt, std::nullopt},
      {"%4", std::nullopt, std::nullopt},
      {"%g0", std::nullopt, std::nullopt},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathUnescape(c.text), c.path) << c.text;
    EXPECT_EQ(QueryUnescape(c.text), c.query) << c.text;
  }
}

}  // namespace
}  // namespace qv::http
