/*
 * Shared helpers for the fake-provider tests: reading files from testdata, fetching one JSON
 * answer with its status checked, and walking every page of a list through next_url. GetJson and
 * WalkList both call GetPolygon with the fixture's client_.
 */
#include "fake_test_support.h"

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace qv::fake::testing {

std::string ReadTestData(const std::string& name) {
  std::ifstream in(qv::testing::SourceDir() / "tests" / "fake_provider" / "testdata" / name,
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Json LoadJson(const std::string& name) {
  return Json::parse(ReadTestData(name));
}

Json FakeProviderTest::GetJson(const std::string& path_and_query, long expected_status) {
  Fetched fetched = GetPolygon(client_, Url(path_and_query));
  EXPECT_EQ(fetched.code, CURLE_OK) << path_and_query;
  EXPECT_EQ(fetched.status, expected_status) << path_and_query << ": " << fetched.body;
  // The non-throwing parse returns a discarded value on bad JSON, so a broken body fails an
  // expectation instead of throwing.
  Json body = Json::parse(fetched.body, nullptr, false);
  EXPECT_FALSE(body.is_discarded()) << fetched.body;
  return body;
}

std::vector<Json> FakeProviderTest::WalkList(const std::string& first, int* pages) {
  std::vector<Json> rows;
  std::string url = Url(first);
  int count = 0;
  for (;;) {
    Fetched fetched = GetPolygon(client_, url);
    ++count;
    EXPECT_EQ(fetched.status, 200) << url << ": " << fetched.body;
    Json page = Json::parse(fetched.body, nullptr, false);
    // The walk stops at the first failed or malformed page and still returns the rows gathered so
    // far.
    if (fetched.status != 200 || page.is_discarded() || !page.contains("results")) break;
    for (const Json& row : page["results"]) rows.push_back(row);
    if (!page.contains("next_url")) break;
    url = page["next_url"].get<std::string>();
    // Every link must stay on fake_'s BaseURL and must not carry the API key.
    EXPECT_TRUE(url.starts_with(fake_->BaseURL())) << url;
    EXPECT_EQ(url.find("test-polygon-key"), std::string::npos) << "next_url carries the key";
    // Capping the walk at 10000 requests turns a never-ending next_url chain into a failure
    // instead of a hang.
    if (count > 10000) {
      ADD_FAILURE() << "walk does not end";
      break;
    }
  }
  if (pages != nullptr) *pages = count;
  return rows;
}

}  // namespace qv::fake::testing
