// The real service binary's HTTP listener: where it binds, what a taken port does, the data it
// fetched from build/fake_provider read back through the endpoints, answers cut off by a late
// query failure, and a shutdown in the middle of a long answer.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "http_e2e_client.h"
#include "server/http/response_writer.h"
#include "service_harness.h"

namespace qv::e2e {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Nothing listens there: services without fetchers never ask a provider.
constexpr const char* kNoProvider = "http://127.0.0.1:9";

std::string withPort(std::string config, int port) {
  const std::string zero = R"("http_port":0)";
  return config.replace(config.find(zero), zero.size(), fmt::format(R"("http_port":{})", port));
}

void writeConfig(const testing::TempDir& dir, const std::string& config) {
  std::ofstream(dir / "quorvane-config.json") << config;
}

std::string baseURL(const ListeningSocket& socket) {
  return fmt::format("http://127.0.0.1:{}", socket.port);
}

// `sqlite` on SQLite, `postgres` on PostgreSQL: for what the two dialects say differently.
std::string dialect(const std::string& sqlite, const std::string& postgres) {
  return TestEngine() == Engine::kSqlite ? sqlite : postgres;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

// A listening socket on a loopback port that the kernel picked; closed with the object.
class TakenPort {
 public:
  TakenPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot hold a loopback port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~TakenPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(HttpServiceTest, ListensOnLoopbackUnlessAnotherAddressIsChosen) {
  struct Case {
    std::vector<std::string> env;
    std::string address;
  };
  const Case cases[] = {
      {{}, "127.0.0.1"},
      {{"QUORVANE_BIND_ADDRESS=0.0.0.0"}, "0.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    testing::TempDir dir;
    writeConfig(dir, ServiceConfig({}, "info"));
    ServiceProcess service(dir.path(), kNoProvider, c.env);
    const ListeningSocket socket = WaitUntilListening(service);
    EXPECT_EQ(socket.address, c.address);
    EXPECT_EQ(Send("GET", baseURL(socket) + "/app/").status, 200);
    EXPECT_EQ(service.Interrupt(), 0) << service.Errors();
  }
}

TEST(HttpServiceTest, ATakenPortEndsTheProcessWithStatusOne) {
  TakenPort taken;
  testing::TempDir dir;
  writeConfig(dir, withPort(ServiceConfig({}, "info"), taken.port()));
  ServiceProcess service(dir.path(), kNoProvider);
  // The output ends when the process does; a service still running after the wait is a failure.
  EXPECT_FALSE(service.WaitForLine("never printed", std::chrono::seconds(60)));
  EXPECT_EQ(service.Kill(), 1) << service.Output();
  EXPECT_THAT(service.Errors(),
              ContainsRegex("(^|\n)[0-9]{4}/[0-9]{2}/[0-9]{2} "
                            "[0-9]{2}:[0-9]{2}:[0-9]{2} ListenAndServe failed: "));
  EXPECT_THAT(service.Output(), Not(HasSubstr("Shutdown signal received.")));
}

TEST(HttpServiceTest, FetchedDataReadsBackThroughTheEndpoints) {
  FakeProviderProcess fake;
  testing::TempDir dir;
  const std::string tickers =
      R"({"type":"tickerslist","provider_id":"polygon","indexes":[],"should_keep_updated":true,)"
      R"("metadata":{"specific_tickers":["AAPL","MSFT"],"maxItems":0}})";
  const std::string daily_bars =
      R"({"type":"stockbars","provider_id":"polygon","indexes":[],"should_keep_updated":true,)"
      R"("metadata":{"interval":"1Day","duration":2592000000}})";
  writeConfig(dir, ServiceConfig({tickers, daily_bars}, "info"));
  ServiceProcess service(dir.path(), fake.BaseURL());
  const std::string url = baseURL(WaitUntilListening(service));
  ASSERT_TRUE(service.WaitForLine("[JOB] done stockbarspolygon in ")) << service.Output();
  ReadOnlyDatabase db(dir / "quorvane-database.db");

  // One series as CSV: the header, then the ticker's bars in time order, as stored.
  HttpAnswer series = Send("GET", url + "/chronological/stockbarspolygon/AAPL?format=csv");
  ASSERT_EQ(series.status, 200) << series.body;
  EXPECT_EQ(series.content_type, "text/csv");
  std::vector<std::string> expected = {
      "ticker,timestamp_ms,open,high,low,close,volume,vwap,transactions"};
  for (const auto& row : db.Rows("SELECT ticker || ',' || timestamp_ms FROM polygon_stock_bars "
                                 "WHERE ticker = 'AAPL' ORDER BY timestamp_ms")) {
    expected.push_back(row[0]);
  }
  ASSERT_GT(expected.size(), 2u);
  std::vector<std::string> got;
  for (const std::string& line : lines(series.body)) {
    const std::size_t second_comma = line.find(',', line.find(',') + 1);
    got.push_back(got.empty() ? line : line.substr(0, second_comma));
  }
  EXPECT_THAT(got, ElementsAreArray(expected));

  // The newest rows of the bars table first, as JSON.
  HttpAnswer latest = Send("GET", url + "/standard/stockbarspolygon?max_items=3");
  ASSERT_EQ(latest.status, 200) << latest.body;
  std::vector<std::int64_t> times;
  for (const auto& row : nlohmann::json::parse(latest.body)) times.push_back(row["timestamp_ms"]);
  std::vector<std::int64_t> newest;
  for (const auto& row :
       db.Rows("SELECT timestamp_ms FROM polygon_stock_bars ORDER BY timestamp_ms DESC LIMIT 3")) {
    newest.push_back(std::stoll(row[0]));
  }
  EXPECT_EQ(times, newest);

  // A list kind's rows, last written first. PostgreSQL keeps no order of writing that a reader
  // could check, so there only the rows are compared.
  HttpAnswer list = Send("GET", url + "/standard/tickerslistpolygon?format=csv");
  ASSERT_EQ(list.status, 200) << list.body;
  std::vector<std::string> list_tickers;
  for (const std::string& line : lines(list.body))
    list_tickers.push_back(line.substr(0, line.find(',')));
  std::vector<std::string> stored = {"ticker"};
  for (const auto& row : db.Rows(dialect("SELECT ticker FROM polygon_tickers ORDER BY rowid DESC",
                                         "SELECT ticker FROM polygon_tickers"))) {
    stored.push_back(row[0]);
  }
  if (TestEngine() == Engine::kPostgres && !list_tickers.empty()) {
    std::sort(list_tickers.begin() + 1, list_tickers.end());
    std::sort(stored.begin() + 1, stored.end());
  }
  EXPECT_THAT(list_tickers, ElementsAreArray(stored));

  HttpAnswer count = Send("POST", url + "/query",
                          QueryBody("csv", "SELECT count(*) AS n FROM polygon_stock_bars"));
  EXPECT_EQ(count.body,
            "n\n" + std::to_string(db.Number("SELECT count(*) FROM polygon_stock_bars")) + "\n");
  EXPECT_EQ(service.Interrupt(), 0) << service.Errors();
}

TEST(HttpServiceTest, AQueryFailingAfterTheFirstBytesCutsTheAnswerOff) {
  testing::TempDir dir;
  writeConfig(dir, ServiceConfig({}, "info"));
  ServiceProcess service(dir.path(), kNoProvider);
  const std::string url = baseURL(WaitUntilListening(service));

  // An integer overflow in the row numbered `fail_at` ends the query with an error, megabytes into
  // the answer: abs() of the smallest 64-bit integer on SQLite, a product past the 32-bit range
  // on PostgreSQL. Past the last row it never fails.
  constexpr int kRows = 3'000'000;
  struct Case {
    std::string format;
    int fail_at;
    CURLcode code;
  };
  const Case cases[] = {
      {"csv", 2'000'000, CURLE_PARTIAL_FILE},
      {"json", 2'000'000, CURLE_PARTIAL_FILE},
      {"csv", kRows + 1, CURLE_OK},
      {"json", kRows + 1, CURLE_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + " failing at " + std::to_string(c.fail_at));
    const std::string sql = fmt::format(
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < {}) "
        "SELECT CASE WHEN x = {} THEN {} ELSE x END AS v FROM n",
        kRows, c.fail_at, dialect("abs(-9223372036854775808)", "x * 2147483647"));
    HttpAnswer answer = Send("POST", url + "/query", QueryBody(c.format, sql));
    EXPECT_EQ(answer.code, c.code) << curl_easy_strerror(answer.code);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.transfer_encoding, "chunked");
    const bool complete = c.fail_at > kRows;
    if (c.format == "csv") {
      // The header line and one line per row, all of them only when nothing failed.
      EXPECT_TRUE(complete ? answer.lines == kRows + 1 : answer.lines <= std::uint64_t(c.fail_at))
          << answer.lines;
      EXPECT_GT(answer.lines, 0u);
    } else {
      EXPECT_EQ(answer.body.substr(0, 8), R"([{"v":1})");
      EXPECT_EQ(answer.tail.ends_with(fmt::format(R"({{"v":{}}}])", kRows)), complete)
          << answer.tail;
    }
  }
  EXPECT_EQ(service.Interrupt(), 0) << service.Errors();
}

TEST(HttpServiceTest, AClientThatGoesAwayStopsItsQueryEvenWhileNothingIsWritten) {
  testing::TempDir dir;
  writeConfig(dir, ServiceConfig({}, "debug"));
  ServiceProcess service(dir.path(), kNoProvider, {"QUORVANE_QUERY_TIMEOUT_S=0"});
  const std::string url = baseURL(WaitUntilListening(service));

  // The first 50,000 rows make about 330 kB: one whole chunk goes out, and the next one waits
  // for a count that never ends. Once the client has read that chunk and gone, no write is left
  // to fail: only a watch on the connection can stop the query.
  const std::string one = dialect("1", "1::bigint");
  const std::string sql =
      "WITH RECURSIVE n(x) AS (SELECT " + one +
      " UNION ALL SELECT x + 1 FROM n), "
      "m(y) AS (SELECT " +
      one +
      " UNION ALL SELECT y + 1 FROM m) "
      "SELECT x, CASE WHEN x > 50000 THEN (SELECT count(*) FROM m) END AS c FROM n";
  std::size_t received = 0;
  HttpAnswer answer =
      Send("POST", url + "/query", QueryBody("csv", sql), [&](std::string_view piece) {
        received += piece.size();
        return received < http::ResponseWriter::kResponseBufferBytes;
      });
  EXPECT_EQ(answer.code, CURLE_WRITE_ERROR);
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(service.WaitForLine("sql http csv stream error: ")) << service.Output();
  EXPECT_EQ(service.Interrupt(), 0) << service.Errors();
}

TEST(HttpServiceTest, AnInterruptDuringALongAnswerStopsTheQueryAndShutsDownInOrder) {
  testing::TempDir dir;
  writeConfig(dir, ServiceConfig({}, "info"));
  // No time limit: only the shutdown can end this query, which would otherwise send terabytes.
  ServiceProcess service(dir.path(), kNoProvider, {"QUORVANE_QUERY_TIMEOUT_S=0"});
  const std::string url = baseURL(WaitUntilListening(service));

  std::mutex mu;
  std::condition_variable arrived;
  bool first_bytes = false;
  HttpAnswer answer;
  std::thread client([&] {
    const std::string sql = dialect(
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) "
        "SELECT x, hex(zeroblob(1000)) AS pad FROM n",
        "WITH RECURSIVE n(x) AS (SELECT 1::bigint UNION ALL SELECT x + 1 FROM n) "
        "SELECT x, repeat('0', 2000) AS pad FROM n");
    answer = Send("POST", url + "/query", QueryBody("csv", sql), [&](std::string_view) {
      std::lock_guard lock(mu);
      first_bytes = true;
      arrived.notify_one();
      return true;
    });
    // The transfer has ended: let the main thread go on even if no byte ever came.
    std::lock_guard lock(mu);
    first_bytes = true;
    arrived.notify_one();
  });
  {
    std::unique_lock lock(mu);
    arrived.wait(lock, [&] { return first_bytes; });
  }
  const int status = service.Interrupt();
  client.join();

  EXPECT_EQ(status, 0) << service.Errors();
  EXPECT_EQ(answer.status, 200);
  EXPECT_GT(answer.bytes, 0u);
  EXPECT_NE(answer.code, CURLE_OK) << "the answer must end cut off, not complete";
  const std::string& out = service.Output();
  std::size_t at = 0;
  for (const char* line : {"Shutdown signal received.", "HTTP server stopped.",
                           "Waiting for controller and background services to stop...",
                           "Application shut down gracefully."}) {
    const std::size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << out;
    at = found;
  }
}

}  // namespace
}  // namespace qv::e2e
