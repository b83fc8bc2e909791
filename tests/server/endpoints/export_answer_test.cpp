#include "server/endpoints/export_answer.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "endpoint_fixture.h"
#include "log/logger.h"
#include "support/log_capture.h"

namespace qv::endpoints::testing {
namespace {

// Never yields a row and never ends on its own.
constexpr std::string_view kEndless =
    R"({"format":"json","sql":"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT x FROM c WHERE x < 0"})";

// Signals when the handler it wraps starts and when it returns.
struct HandlerProgress {
  std::promise<void> started;
  std::promise<void> finished;

  std::function<http::Handler(http::Handler)> Wrapper() {
    return [this](http::Handler inner) -> http::Handler {
      return [this, inner](const http::Request& request, http::ResponseWriter& w,
                           const base::ContextPtr& ctx) {
        started.set_value();
        inner(request, w, ctx);
        finished.set_value();
      };
    };
  }
};

// Waits for `future`, bounded so that a handler that never returns fails the test instead of
// hanging it.
bool arrives(std::future<void>& future) {
  return future.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

class ExportAnswerTest : public EndpointTest {};

TEST_F(ExportAnswerTest, QueryPastItsTimeLimitAnswers504) {
  StartServer(std::chrono::seconds(1));
  const qv::testing::LogCapture log(qv::log::kInfo);
  const qv::testing::HttpResponse response = Query(kEndless);
  EXPECT_EQ(response.status, 504);
  EXPECT_EQ(response.Header("content-type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(response.body, "query time limit of 1 s exceeded\n");
  EXPECT_TRUE(log.Contains("! sql http json stream error: ")) << log.Text();
}

TEST_F(ExportAnswerTest, FailureAfterTheFirstBytesCutsTheResponseOff) {
  StartServer();
  const qv::testing::LogCapture log(qv::log::kInfo);
  // Far more than one response buffer of rows, then a row whose evaluation fails.
  const std::string sql =
      "with recursive c(x) as (select 1 union all select x+1 from c where x < 100000) "
      "select x, json(case when x < 90000 then '1' else 'not json' end) as y from c";
  qv::testing::HttpConnection connection(Port());
  connection.Send("POST", "/query", {{"Connection", "close"}},
                  R"({"format":"json","sql":")" + sql + R"("})");
  const std::string raw = connection.ReadToEnd();
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw.substr(0, 300);
  EXPECT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << raw.substr(0, 300);
  EXPECT_NE(raw.find(R"([{"x":1,"y":"1"},{"x":2,"y":"1"})"), std::string::npos);
  // The connection closed without the final chunk (and the array was never closed).
  EXPECT_FALSE(raw.ends_with("0\r\n\r\n"))
      << raw.substr(raw.size() - std::min<size_t>(raw.size(), 100));
  EXPECT_EQ(raw.find("]"), std::string::npos);
  EXPECT_TRUE(log.Contains("! sql http json stream error: ")) << log.Text();
}

TEST_F(ExportAnswerTest, ClientDisconnectStopsTheQuery) {
  HandlerProgress progress;
  StartServer(std::chrono::seconds(0), progress.Wrapper());
  auto started = progress.started.get_future();
  auto finished = progress.finished.get_future();
  const qv::testing::LogCapture log(qv::log::kDebug);

  qv::testing::HttpConnection client(Port());
  client.Send("POST", "/query", {}, kEndless);
  ASSERT_TRUE(arrives(started));
  client.Close();
  ASSERT_TRUE(arrives(finished)) << "the query went on after its client left";
  // Not a failure of the query: logged at debug only.
  EXPECT_TRUE(log.Contains("… sql http json stream error: ")) << log.Text();
  EXPECT_FALSE(log.Contains("! sql http json stream error: ")) << log.Text();
}

TEST_F(ExportAnswerTest, ShutdownStopsTheQueryWith503) {
  HandlerProgress progress;
  StartServer(std::chrono::seconds(0), progress.Wrapper());
  auto started = progress.started.get_future();
  auto answer = std::async(std::launch::async, [this] { return Query(kEndless); });
  ASSERT_TRUE(arrives(started));
  auto deadline = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  EXPECT_TRUE(server_->Server().Shutdown(*deadline).ok());
  const qv::testing::HttpResponse response = answer.get();
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body, "service is shutting down\n");
}

}  // namespace
}  // namespace qv::endpoints::testing
