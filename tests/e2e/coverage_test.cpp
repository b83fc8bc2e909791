// GET /coverage/ on the real service binary after it has ingested from build/fake_provider, whose
// hour bars of one stock lack a weekday afternoon (the drop_bars fault): the report finds that
// hole with its length in bars and trading time, and none in the nights, the weekends and the
// latest exchange holiday, which the history reaches back to.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "calendar/civil_date.h"
#include "calendar/new_york_clock.h"
#include "calendar/nyse_calendar.h"
#include "http_e2e_client.h"
#include "service_harness.h"
#include "stored_bars.h"

namespace qv::e2e {
namespace {

using Json = nlohmann::json;

const std::string kTickers =
    R"({"type":"tickerslist","provider_id":"polygon","indexes":[],"should_keep_updated":true,)"
    R"("metadata":{"specific_tickers":["AAPL","MSFT"],"maxItems":0}})";

// Hour bars of the last `history_ms`.
std::string hourBars(std::int64_t history_ms) {
  return R"({"type":"stockbars","provider_id":"polygon","indexes":[],"should_keep_updated":true,)"
         R"("metadata":{"interval":"1Hour","duration":)" +
         std::to_string(history_ms) + "}}";
}

std::int64_t newYork(std::int64_t local_day, std::int64_t ms_of_day) {
  return calendar::NewYorkLocalToUtc(local_day * kDayMs + ms_of_day);
}

// The latest trading day with a full session whose close is an hour past: its afternoon is stored.
std::int64_t lastFullAfternoon(std::int64_t now) {
  for (std::int64_t day = calendar::NewYorkLocalDay(now);; --day) {
    if (calendar::IsNyseTradingDay(day) && !calendar::IsNyseEarlyClose(day) &&
        newYork(day, 17 * calendar::kHourMs) < now) {
      return day;
    }
  }
}

// The latest exchange holiday before `day`: a weekday the exchange is closed.
std::int64_t lastHolidayBefore(std::int64_t day) {
  for (--day;; --day) {
    const int weekday = calendar::Weekday(day);
    if (weekday != calendar::kSaturday && weekday != calendar::kSunday &&
        !calendar::IsNyseTradingDay(day)) {
      return day;
    }
  }
}

std::vector<std::vector<std::string>> csvRows(const std::string& body) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    if (!line.empty() && line.back() == ',') fields.emplace_back();
    rows.push_back(fields);
  }
  return rows;
}

TEST(CoverageTest, ReportsTheDroppedAfternoonAndNothingElse) {
  const std::int64_t now = NowMillis();
  const std::int64_t day = lastFullAfternoon(now);
  const std::int64_t hole_start = newYork(day, 13 * calendar::kHourMs);
  const std::int64_t hole_end = newYork(day, 16 * calendar::kHourMs);
  // From three days before the latest holiday: a few months of hour bars at most.
  const std::int64_t holiday = lastHolidayBefore(day);
  const std::int64_t history_ms = now - calendar::NewYorkMidnight(holiday - 3);
  const calendar::CivilDate date = calendar::CivilFromDays(holiday);
  ::testing::Test::RecordProperty("holiday",
                                  fmt::format("{}-{:02}-{:02}", date.year, date.month, date.day));

  FakeProviderProcess fake(8);
  fake.AddFault(R"({"kind":"drop_bars","ticker":"AAPL","from":)" + std::to_string(hole_start) +
                R"(,"to":)" + std::to_string(hole_end) + "}");
  testing::TempDir dir;
  std::ofstream(dir / "quorvane-config.json")
      << ServiceConfig({kTickers, hourBars(history_ms)}, "info");
  ServiceProcess service(dir.path(), fake.BaseURL());
  ASSERT_TRUE(service.WaitForLine(JobDone("stockbarspolygon"))) << service.Output();
  const std::string url = "http://127.0.0.1:" + std::to_string(WaitUntilListening(service).port);
  OutputDrain drain(service);

  ReadOnlyDatabase db(dir / "quorvane-database.db");
  const std::int64_t after_hole = db.Number(
      "SELECT MIN(timestamp_ms) FROM polygon_stock_bars WHERE ticker = 'AAPL' AND timestamp_ms "
      ">= " +
      std::to_string(hole_end));
  ASSERT_GT(after_hole, 0);

  const HttpAnswer answer = Send("GET", url + "/coverage/stockbarspolygon");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.content_type, "application/json");
  const Json report = Json::parse(answer.body);
  EXPECT_EQ(report["kind"], "bars");
  EXPECT_EQ(report["interval"], "1Hour");
  EXPECT_EQ(report["calendar"], "nyse");
  ASSERT_EQ(report["series"].size(), 2u) << answer.body;
  const Json& aapl = report["series"][0];
  const Json& msft = report["series"][1];
  EXPECT_EQ(aapl["ticker"], "AAPL");
  EXPECT_EQ(msft["ticker"], "MSFT");
  // Read after the report: a later run may have added bars since, never removed any.
  EXPECT_LE(aapl["rows"].get<std::int64_t>(),
            db.Number("SELECT COUNT(*) FROM polygon_stock_bars WHERE ticker = 'AAPL'"));
  EXPECT_EQ(aapl["first"].get<std::int64_t>(),
            db.Number("SELECT MIN(timestamp_ms) FROM polygon_stock_bars WHERE ticker = 'AAPL'"));
  EXPECT_EQ(aapl["gaps"],
            Json::parse(R"([{"start":)" + std::to_string(hole_start) + R"(,"end":)" +
                        std::to_string(after_hole) + R"(,"missingBars":3,"tradingMs":10800000}])"))
      << answer.body;
  EXPECT_EQ(msft["gaps"], Json::array()) << answer.body;

  const HttpAnswer one =
      Send("GET", url + "/coverage/stockbarspolygon?format=csv&gaps=1&ticker=AAPL");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.content_type, "text/csv");
  const auto rows = csvRows(one.body);
  ASSERT_EQ(rows.size(), 2u) << one.body;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"ticker", "first", "last", "rows", "gap_start",
                                               "gap_end", "missing_bars", "trading_ms"}));
  EXPECT_EQ(rows[1][0], "AAPL");
  EXPECT_EQ(std::vector<std::string>(rows[1].begin() + 4, rows[1].end()),
            (std::vector<std::string>{std::to_string(hole_start), std::to_string(after_hole), "3",
                                      "10800000"}));

  const HttpAnswer list = Send("GET", url + "/coverage/tickerslistpolygon");
  ASSERT_EQ(list.status, 200) << list.body;
  const Json list_report = Json::parse(list.body);
  EXPECT_EQ(list_report["kind"], "list");
  EXPECT_EQ(list_report["rows"], db.Number("SELECT COUNT(*) FROM polygon_tickers"));
  EXPECT_EQ(list_report["lastRefresh"], db.Number("SELECT last_updated_ms FROM _fetcher_state "
                                                  "WHERE source_id = 'tickerslistpolygon'"));
  EXPECT_GT(list_report["lastRefresh"].get<std::int64_t>(), 0);

  EXPECT_EQ(Send("GET", url + "/coverage/nosuchpolygon").status, 404);
  EXPECT_EQ(Send("GET", url + "/coverage/stockbarspolygon?gaps=101").status, 400);
}

}  // namespace
}  // namespace qv::e2e
