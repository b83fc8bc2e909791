#include "service_harness.h"

#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "fake_provider/http_test_client.h"

namespace qv::e2e {
namespace {

std::string fromBuild(const char* name) {
  return (testing::BuildDir() / name).string();
}

void require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

}  // namespace

FakeProviderProcess::FakeProviderProcess(int tickers, std::int64_t clock_offset_ms)
    : process_({fromBuild("fake_provider"), "--port", "0", "--tickers", std::to_string(tickers),
                "--clock-offset-ms", std::to_string(clock_offset_ms)},
               dir_.path()) {
  require(process_.WaitForStdout("\n"), "fake_provider printed no port: " + process_.Stderr());
  const std::string& out = process_.Stdout();
  base_url_ = "http://127.0.0.1:" + out.substr(0, out.find('\n'));
}

FakeProviderProcess::~FakeProviderProcess() {
  process_.Signal(SIGTERM);
  process_.Wait();
}

void FakeProviderProcess::AddFault(const std::string& fault_json) {
  fake::testing::HttpTestClient client;
  fake::testing::Fetched sent = client.Send("POST", base_url_ + "/_fake/faults", fault_json);
  require(sent.status / 100 == 2, "fault refused: " + sent.body);
}

void FakeProviderProcess::ClearFaults() {
  fake::testing::HttpTestClient client;
  fake::testing::Fetched sent = client.Send("DELETE", base_url_ + "/_fake/faults", "");
  require(sent.status / 100 == 2, "faults not cleared: " + sent.body);
}

void FakeProviderProcess::SetPartialOpenBars(bool partial) {
  fake::testing::HttpTestClient client;
  fake::testing::Fetched sent =
      client.Send("POST", base_url_ + "/_fake/open_bars",
                  partial ? R"({"partial":true})" : R"({"partial":false})");
  require(sent.status / 100 == 2, "open bar mode refused: " + sent.body);
}

void FakeProviderProcess::SetClockOffset(std::int64_t offset_ms) {
  fake::testing::HttpTestClient client;
  fake::testing::Fetched sent = client.Send("POST", base_url_ + "/_fake/clock",
                                            "{\"offset_ms\":" + std::to_string(offset_ms) + "}");
  require(sent.status / 100 == 2, "clock offset refused: " + sent.body);
}

std::vector<FakeRequest> FakeProviderProcess::Requests() const {
  fake::testing::HttpTestClient client;
  fake::testing::Fetched got = client.Get(base_url_ + "/_fake/requests");
  require(got.code == CURLE_OK && got.status == 200, "request log not read: " + got.body);
  std::vector<FakeRequest> requests;
  for (const auto& request : nlohmann::json::parse(got.body)) {
    requests.push_back(
        {request.at("method").get<std::string>(), request.at("target").get<std::string>()});
  }
  return requests;
}

void FakeProviderProcess::ClearRequests() {
  fake::testing::HttpTestClient client;
  fake::testing::Fetched sent = client.Send("DELETE", base_url_ + "/_fake/requests", "");
  require(sent.status / 100 == 2, "request log not cleared: " + sent.body);
}

std::string FakeProviderProcess::Get(const std::string& path_and_query) const {
  fake::testing::HttpTestClient client;
  const bool alpha_vantage = path_and_query.starts_with("/query");
  const std::string separator = path_and_query.find('?') == std::string::npos ? "?" : "&";
  const std::string key = alpha_vantage ? std::string("apikey=") + kAlphaVantageKey
                                        : std::string("apiKey=") + kPolygonKey;
  fake::testing::Fetched got = client.Get(base_url_ + path_and_query + separator + key);
  require(got.code == CURLE_OK && got.status == 200,
          "GET " + path_and_query + " gave " + std::to_string(got.status) + ": " + got.body);
  return got.body;
}

std::string ServiceConfig(const std::vector<std::string>& fetchers, const std::string& log_level,
                          const std::string& alphavantage_plan) {
  std::string list;
  for (const std::string& fetcher : fetchers) {
    if (!list.empty()) list += ",";
    list += fetcher;
  }
  return R"({"version":"1","http_port":0,"log_level":")" + log_level +
         R"(","static_deliver_path":"","documentation_website":"","providers":[)"
         R"({"id":"polygon","apiKey":")" +
         kPolygonKey + R"(","plan":"premium"},{"id":"alphavantage","apiKey":")" + kAlphaVantageKey +
         R"(","plan":")" + alphavantage_plan + R"("}],"fetchers":[)" + list + "]}";
}

namespace {

std::vector<std::string> serviceEnvironment(const std::string& base_url,
                                            const std::vector<std::string>& env) {
  std::vector<std::string> all = {"NO_COLOR=1", "QUORVANE_POLYGON_BASE_URL=" + base_url,
                                  "QUORVANE_ALPHAVANTAGE_BASE_URL=" + base_url};
  all.insert(all.end(), env.begin(), env.end());
  return all;
}

}  // namespace

ServiceProcess::ServiceProcess(const std::filesystem::path& dir, const std::string& base_url,
                               const std::vector<std::string>& env)
    : process_({fromBuild("quorvane")}, dir, serviceEnvironment(base_url, env)) {}

bool ServiceProcess::WaitForLine(const std::string& needle, std::chrono::milliseconds limit,
                                 std::size_t from) {
  return process_.WaitForStdout(needle, limit, from);
}

int ServiceProcess::Interrupt() {
  process_.Signal(SIGINT);
  return process_.Wait();
}

int ServiceProcess::Terminate() {
  process_.Signal(SIGTERM);
  return process_.Wait();
}

int ServiceProcess::Kill() {
  process_.Signal(SIGKILL);
  return process_.Wait();
}

ReadOnlyDatabase::ReadOnlyDatabase(const std::filesystem::path& file) {
  int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
  require(rc == SQLITE_OK, "open " + file.string() + ": " + sqlite3_errstr(rc));
  sqlite3_busy_timeout(db_, 10'000);
}

ReadOnlyDatabase::~ReadOnlyDatabase() {
  sqlite3_close(db_);
}

std::vector<std::vector<std::string>> ReadOnlyDatabase::Rows(const std::string& sql) const {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
  std::vector<std::vector<std::string>> rows;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<std::string>& row = rows.emplace_back();
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const unsigned char* text = sqlite3_column_text(stmt, i);
      row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
  }
  std::string error = sqlite3_errmsg(db_);
  sqlite3_finalize(stmt);
  require(rc == SQLITE_DONE, sql + ": " + error);
  return rows;
}

bool ReadOnlyDatabase::HasTable(const std::string& name) const {
  return Number("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '" + name +
                "'") > 0;
}

std::int64_t ReadOnlyDatabase::Number(const std::string& sql) const {
  std::string text = Text(sql);
  return text.empty() ? 0 : std::stoll(text);
}

std::string ReadOnlyDatabase::Text(const std::string& sql) const {
  auto rows = Rows(sql);
  return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

std::size_t Occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace qv::e2e
