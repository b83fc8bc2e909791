// GET /coverage/<source ID> over loopback on a real database file: the report of a bars table
// and of a list table, its parameters and failures, and the plan of the pass it makes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "calendar/civil_date.h"
#include "calendar/new_york_clock.h"
#include "endpoint_fixture.h"
#include "fetchers/kinds/catalogue.h"
#include "server/endpoints/data_endpoints.h"
#include "storage/coverage_scan.h"
#include "storage/sqlite/sqlite_ddl.h"

namespace qv::endpoints::testing {
namespace {

using calendar::CivilDate;

// Epoch milliseconds of New York midnight on `date`, the timestamp every day bar here carries.
std::int64_t nyMidnight(CivilDate date) {
  return calendar::NewYorkMidnight(calendar::DaysFromCivil(date));
}

// 390 minutes in milliseconds, the trading time charged for each missing day bar.
constexpr std::int64_t kSession = (6 * 60 + 30) * calendar::kMinuteMs;

// Builds the expected coverage answers by concatenating JSON, so a comparison fails on any change
// of key order, spacing or number format.
class CoverageEndpointTest : public EndpointTest {
 protected:
  // Day bars, as the fixture's "1Day" fetcher stores them: AAPL lacks Wednesday 5 June and
  // Tuesday 11 to Thursday 13 June 2024; MSFT trades every day of the week of Juneteenth (a
  // holiday, not a hole); "A/B" has one bar.
  void FillDayBars() {
    // Creates only the bars table, from the record registered for the source; the list table stays
    // absent.
    Exec(storage::SqliteCreateTableSql(*controller_->LookupPersistableProto("stockbarspolygon")));
    const std::vector<std::pair<std::string, CivilDate>> bars = {
        {"AAPL", {2024, 6, 3}},  {"AAPL", {2024, 6, 4}},  {"AAPL", {2024, 6, 6}},
        {"AAPL", {2024, 6, 7}},  {"AAPL", {2024, 6, 10}}, {"AAPL", {2024, 6, 14}},
        {"MSFT", {2024, 6, 17}}, {"MSFT", {2024, 6, 18}}, {"MSFT", {2024, 6, 20}},
        {"MSFT", {2024, 6, 21}}, {"A/B", {2024, 6, 3}},
    };
    for (const auto& [ticker, date] : bars) {
      Exec(
          "INSERT INTO polygon_stock_bars (ticker, timestamp_ms, open, high, low, close, volume) "
          "VALUES ('" +
          ticker + "', " + std::to_string(nyMidnight(date)) + ", 1, 1, 1, 1, 1)");
    }
  }

  // A hole starts at the first missing day and ends at the next bar present: AAPL lacks 11 to 13
  // June, so start is 11 June, end 14 June, missingBars 3 and tradingMs 3 × kSession.
  static std::string gapJson(CivilDate start, CivilDate end, int bars) {
    return "{\"start\":" + std::to_string(nyMidnight(start)) +
           ",\"end\":" + std::to_string(nyMidnight(end)) +
           ",\"missingBars\":" + std::to_string(bars) +
           ",\"tradingMs\":" + std::to_string(bars * kSession) + "}";
  }
  // An empty `gaps` gives "gaps":[].
  static std::string seriesJson(const std::string& ticker, CivilDate first, CivilDate last,
                                int rows, const std::string& gaps) {
    return "{\"ticker\":\"" + ticker + "\",\"first\":" + std::to_string(nyMidnight(first)) +
           ",\"last\":" + std::to_string(nyMidnight(last)) + ",\"rows\":" + std::to_string(rows) +
           ",\"gaps\":[" + gaps + "]}";
  }
  // An empty vector gives "series":[], the answer for a ticker that matches nothing.
  static std::string barsJson(const std::vector<std::string>& series) {
    std::string joined;
    for (const std::string& s : series) joined += (joined.empty() ? "" : ",") + s;
    return R"({"sourceID":"stockbarspolygon","table":"polygon_stock_bars","kind":"bars",)"
           R"("interval":"1Day","calendar":"nyse","series":[)" +
           joined + "]}";
  }

  // Each failure message names the target; a missing content-type header compares as "".
  void expectAnswer(const std::string& target, int status, std::string_view content_type,
                    const std::string& body) {
    const qv::testing::HttpResponse response = Get(target);
    EXPECT_EQ(response.status, status) << target;
    EXPECT_EQ(response.Header("content-type").value_or(""), content_type) << target;
    EXPECT_EQ(response.body, body) << target;
  }
};

TEST_F(CoverageEndpointTest, BarsSeriesWithTheirLargestHolesInTradingTime) {
  FillDayBars();
  StartServer();
  const std::string big = gapJson({2024, 6, 11}, {2024, 6, 14}, 3);
  const std::string small = gapJson({2024, 6, 5}, {2024, 6, 6}, 1);
  const std::string one_bar = seriesJson("A/B", {2024, 6, 3}, {2024, 6, 3}, 1, "");
  // MSFT has four bars over 17 to 21 June yet no hole, because 19 June is Juneteenth, a holiday.
  const std::string msft = seriesJson("MSFT", {2024, 6, 17}, {2024, 6, 21}, 4, "");
  auto aapl = [](const std::string& gaps) {
    return seriesJson("AAPL", {2024, 6, 3}, {2024, 6, 14}, 6, gaps);
  };
  // A trailing slash, explicit gaps=5 and format=json, and an empty ticker all match the bare
  // path; with only two holes present, the default keeps both.
  for (const std::string& target :
       {std::string("/coverage/stockbarspolygon"), std::string("/coverage/stockbarspolygon/"),
        std::string("/coverage/stockbarspolygon?gaps=5&format=json&ticker=")}) {
    // Series come in byte order of ticker ('/' sorts below 'A', so "A/B" leads), and holes come
    // largest first, three missing bars before one.
    expectAnswer(target, 200, kJson, barsJson({one_bar, aapl(big + "," + small), msft}));
  }
  // gaps=1 keeps only the largest hole, and gaps=0 keeps none, though every series is still
  // listed.
  expectAnswer("/coverage/stockbarspolygon?gaps=1", 200, kJson,
               barsJson({one_bar, aapl(big), msft}));
  expectAnswer("/coverage/stockbarspolygon?gaps=0", 200, kJson,
               barsJson({one_bar, aapl(""), msft}));
  // 100 is the largest gaps value accepted.
  expectAnswer("/coverage/stockbarspolygon?ticker=AAPL&gaps=100", 200, kJson,
               barsJson({aapl(big + "," + small)}));
  // An unknown ticker answers 200 with no series rather than an error.
  expectAnswer("/coverage/stockbarspolygon?ticker=NOPE", 200, kJson, barsJson({}));

  const auto ms = [](CivilDate date) { return std::to_string(nyMidnight(date)); };
  const std::string aapl_head = "AAPL," + ms({2024, 6, 3}) + "," + ms({2024, 6, 14}) + ",6,";
  // CSV gives one row per hole, repeating the series columns; a series without holes gets one row
  // with its four gap fields empty.
  expectAnswer("/coverage/stockbarspolygon?format=csv", 200, kCsv,
               "ticker,first,last,rows,gap_start,gap_end,missing_bars,trading_ms\n"
               "A/B," +
                   ms({2024, 6, 3}) + "," + ms({2024, 6, 3}) + ",1,,,,\n" + aapl_head +
                   ms({2024, 6, 11}) + "," + ms({2024, 6, 14}) + ",3," +
                   std::to_string(3 * kSession) + "\n" + aapl_head + ms({2024, 6, 5}) + "," +
                   ms({2024, 6, 6}) + ",1," + std::to_string(kSession) + "\n" + "MSFT," +
                   ms({2024, 6, 17}) + "," + ms({2024, 6, 21}) + ",4,,,,\n");
}

TEST_F(CoverageEndpointTest, ListsGiveTheirRowCountAndLastRefresh) {
  StartServer();
  // Before the first run neither table exists.
  expectAnswer("/coverage/stockbarspolygon", 200, kJson, barsJson({}));
  const std::string list_head =
      R"({"sourceID":"tickerslistpolygon","table":"polygon_tickers","kind":"list","rows":)";
  // Before any table exists, a list reports 0 rows and a null last refresh rather than failing.
  expectAnswer("/coverage/tickerslistpolygon", 200, kJson, list_head + "0,\"lastRefresh\":null}");

  FillTables();
  // FillTables inserted two tickers; with no row for the source in _fetcher_state, lastRefresh
  // stays null.
  expectAnswer("/coverage/tickerslistpolygon", 200, kJson, list_head + "2,\"lastRefresh\":null}");
  Exec(
      "INSERT INTO _fetcher_state (source_id, last_updated_ms) "
      "VALUES ('tickerslistpolygon', 1717000000000)");
  // lastRefresh is the source's last_updated_ms, and a list ignores the ticker parameter.
  expectAnswer("/coverage/tickerslistpolygon?ticker=AAPL", 200, kJson,
               list_head + "2,\"lastRefresh\":1717000000000}");
  expectAnswer("/coverage/tickerslistpolygon?format=csv", 200, kCsv,
               "rows,last_refresh\n2,1717000000000\n");
}

TEST_F(CoverageEndpointTest, UnknownSourcesBadParametersAndTheTimeLimit) {
  // Each request's context ends at once, as a time limit that has passed or a stop would end it.
  bool deadline_passed = true;
  StartServer(std::chrono::seconds(300), [&deadline_passed](http::Handler handler) {
    // Requests carrying a "late" key get a context that has already ended, either by a deadline of
    // now or by a cancel; other requests pass through unchanged.
    return [handler, &deadline_passed](const http::Request& request, http::ResponseWriter& w,
                                       const base::ContextPtr& ctx) {
      if (request.QueryValue("late").has_value()) {
        base::ContextPtr ended = deadline_passed
                                     ? base::Context::WithDeadline(ctx, base::Context::Clock::now())
                                     : base::Context::WithCancel(ctx);
        // Cancelled before the handler runs, so the handler sees the context already done.
        if (!deadline_passed) ended->Cancel();
        return handler(request, w, ended);
      }
      handler(request, w, ctx);
    };
  });
  const std::string gaps = "gaps must be a whole number from 0 to 100\n";
  // A missing source is 404 before its bad gaps is looked at, gaps is checked for a list too, and
  // 1.5 fails like 101 and -1; the deadline case names the configured 300 s.
  for (const auto& [target, status, body] : std::vector<std::tuple<std::string, int, std::string>>{
           {"/coverage/", 404, "404 page not found\n"},
           {"/coverage/nosuchpolygon?gaps=x", 404,
            "No fetcher with that sourceID is registered in your Quorvane application\n"},
           {"/coverage/stockbarspolygon?gaps=101", 400, gaps},
           {"/coverage/stockbarspolygon?gaps=-1", 400, gaps},
           {"/coverage/stockbarspolygon?gaps=1.5", 400, gaps},
           {"/coverage/tickerslistpolygon?gaps=x", 400, gaps},
           {"/coverage/stockbarspolygon?format=xml", 400, "format must be 'json' or 'csv'\n"},
           {"/coverage/stockbarspolygon?late", 504, "query time limit of 300 s exceeded\n"},
       }) {
    expectAnswer(target, status, kText, body);
  }
  // The same ended request, cancelled instead of timed out, answers 503 as at shutdown.
  deadline_passed = false;
  expectAnswer("/coverage/stockbarspolygon?late", 503, kText, "service is shutting down\n");
}

// Every bars table is read in one walk of its (ticker, time) key, which hands the rows over in
// order: no sort, whatever other indexes the user added.
TEST(CoverageScanPlan, WalksTheSeriesKeyOnceWithoutSorting) {
  qv::testing::TempDir dir;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "plan.db").c_str(), &db), SQLITE_OK);
  int tables = 0;
  for (const fetchers::DataKind& kind : fetchers::DataKinds()) {
    // Only kinds whose zero record is time-bound are checked.
    const auto* bars = dynamic_cast<const storage::TimeBoundPersistable*>(kind.ZeroRecord);
    if (bars == nullptr) continue;
    ++tables;
    const std::string table = bars->TableName();
    // Extra indexes on time and on close give the planner other paths, which it must not take.
    for (const std::string& sql : {storage::SqliteCreateTableSql(*bars),
                                   "CREATE INDEX " + table + "_time ON " + table + "(timestamp_ms)",
                                   "CREATE INDEX " + table + "_close ON " + table + "(close)"}) {
      ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
    // Checked both unfiltered and restricted to one ticker.
    for (const std::optional<std::string>& only : {std::optional<std::string>(), {"AAPL"}}) {
      const std::string sql =
          "EXPLAIN QUERY PLAN " + storage::SeriesScanSQL({table, bars->GroupingColumns().front(),
                                                          bars->TimestampColumn(), 0, only});
      sqlite3_stmt* plan = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &plan, nullptr), SQLITE_OK) << sql;
      std::string details;
      while (sqlite3_step(plan) == SQLITE_ROW) {
        // Column 3 of an EXPLAIN QUERY PLAN row is its detail text.
        details += reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
        details += "\n";
      }
      sqlite3_finalize(plan);
      // sqlite_autoindex_<table> is the index SQLite builds for the table's primary key or unique
      // constraint; COVERING means the rows are read without table lookups.
      EXPECT_NE(details.find("USING COVERING INDEX sqlite_autoindex_" + table), std::string::npos)
          << sql << "\n"
          << details;
      // A TEMP B-TREE step would mean SQLite sorts the rows itself.
      EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << sql << "\n" << details;
    }
  }
  sqlite3_close(db);
  // Exactly six registered kinds are bars tables; adding or removing one changes this count.
  EXPECT_EQ(tables, 6);
}

}  // namespace
}  // namespace qv::endpoints::testing
