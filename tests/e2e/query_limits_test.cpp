// Queries that would run for minutes inside one SQL function call, or take gigabytes, stop at
// their limits or are refused, while the service goes on answering other requests; a stop of the
// service does not wait for them.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>

#include "http_e2e_client.h"
#include "service_harness.h"

namespace qv::e2e {
namespace {

constexpr const char* kNoProvider = "http://127.0.0.1:9";

std::string baseURL(ServiceProcess& service) {
  return "http://127.0.0.1:" + std::to_string(WaitUntilListening(service).port);
}

std::string manyValues(const char* value, int count) {
  std::string sql = "SELECT ";
  for (int i = 0; i < count; ++i) sql += std::string(i == 0 ? "" : ", ") + value;
  return sql;
}

TEST(QueryLimitsTest, RunawayQueriesStopOrAreRefusedWhileOtherRequestsAreServed) {
  testing::TempDir dir;
  std::ofstream(dir / "quorvane-config.json") << ServiceConfig({}, "info");
  ServiceProcess service(dir.path(), kNoProvider,
                         {"QUORVANE_QUERY_TIMEOUT_S=3", "QUORVANE_QUERY_MEMORY_MB=64"});
  const std::string url = baseURL(service);

  struct Case {
    const char* name;
    std::string sql;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"LIKE, text times pattern",
       "SELECT printf('%.*c', 3000000, 'a') LIKE '%' || printf('%.*c', 10000, 'a') || 'b'", 504,
       "query time limit of 3 s exceeded\n"},
      {"GLOB, text times pattern",
       "SELECT printf('%.*c', 3000000, 'a') GLOB '*' || printf('%.*c', 10000, 'a') || 'b'", 504,
       "query time limit of 3 s exceeded\n"},
      {"printf, a huge precision", "SELECT length(printf('%.*c', 2147483647, 'x'))", 400,
       "printf() would do 2147483647 steps, more than one call may do (134217728)\n"},
      {"instr, text times needle",
       "SELECT instr(printf('%.*c', 3000000, 'a'), printf('%.*c', 50000, 'a') || 'b')", 400,
       "instr() would do 150003000000 steps, more than one call may do (134217728)\n"},
      {"many large values in one row", manyValues("randomblob(60000000)", 25), 400,
       "query needs more than the 64 MiB of memory queries may use (QUORVANE_QUERY_MEMORY_MB)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::future<HttpAnswer> runaway = std::async(
        std::launch::async, [&] { return Send("POST", url + "/query", QueryBody("json", c.sql)); });
    // Meanwhile a data request is answered (no such fetcher here: 404) before the runaway ends.
    const HttpAnswer probe = Send("GET", url + "/standard/stockbarspolygon?max_items=1");
    EXPECT_EQ(probe.status, 404);
    const HttpAnswer answer = runaway.get();
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
  // Table-valued functions only read, and are served.
  const HttpAnswer each =
      Send("POST", url + "/query", QueryBody("json", "SELECT value FROM json_each('[1,2]')"));
  EXPECT_EQ(each.status, 200);
  EXPECT_EQ(each.body, R"([{"value":1},{"value":2}])");
  EXPECT_EQ(service.Interrupt(), 0) << service.Errors();
}

TEST(QueryLimitsTest, AStopDuringARunawayMatchEndsPromptlyAndInOrder) {
  testing::TempDir dir;
  std::ofstream(dir / "quorvane-config.json") << ServiceConfig({}, "info");
  // No time limit: only the stop can end this match, which would run for minutes.
  ServiceProcess service(dir.path(), kNoProvider, {"QUORVANE_QUERY_TIMEOUT_S=0"});
  const std::string url = baseURL(service);
  std::future<HttpAnswer> runaway = std::async(std::launch::async, [&] {
    return Send("POST", url + "/query",
                QueryBody("json",
                          "SELECT printf('%.*c', 3000000, 'a') LIKE '%' || "
                          "printf('%.*c', 20000, 'a') || 'b'"));
  });
  // The query is under way once the service has had a moment with it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto stop = std::chrono::steady_clock::now();
  EXPECT_EQ(service.Interrupt(), 0) << service.Errors();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(5));
  EXPECT_EQ(runaway.get().status, 503);
  EXPECT_NE(service.Output().find("Application shut down gracefully."), std::string::npos);
}

}  // namespace
}  // namespace qv::e2e
