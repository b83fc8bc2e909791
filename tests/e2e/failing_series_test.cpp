// One series that keeps failing: the others are still brought up to date by every run, and the
// run's failure names the series that failed.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "service_harness.h"
#include "stored_bars.h"

namespace qv::e2e {
namespace {

using ::testing::HasSubstr;

TEST(FailingSeriesTest, OneFailingTickerDoesNotStopTheOthers) {
  FakeProviderProcess fake(8);
  const std::set<std::string> tickers = ServedPolygonTickers(fake);
  ASSERT_GE(tickers.size(), 7u) << "more tickers than the run has workers";
  // The first ticker in list order: the one every run used to start with.
  const std::string failing = *tickers.begin();
  fake.AddFault(R"({"path":"/v2/aggs/ticker/)" + failing +
                R"(/","kind":"status","status":500,"times":0})");
  testing::TempDir dir;
  std::ofstream(dir / "quorvane-config.json")
      << ServiceConfig({kPolygonTickers, kPolygonMinuteBars});

  ServiceProcess service(dir.path(), fake.BaseURL());
  const std::string failed_line = "[JOB] fail stockbarspolygon in ";
  ASSERT_TRUE(service.WaitForLine(failed_line, std::chrono::seconds(120))) << service.Output();
  ASSERT_TRUE(
      service.WaitForLine("\n", std::chrono::seconds(5), service.Output().find(failed_line)));
  ASSERT_EQ(service.Interrupt(), 0) << service.Errors();

  const std::string& log = service.Output();
  const std::size_t at = log.find(failed_line);
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_THAT(line, HasSubstr(fmt::format("1 of {} series failed: {}: Polygon answered HTTP 500",
                                          tickers.size(), failing)));
  const ReadOnlyDatabase db(dir / "quorvane-database.db");
  for (const std::string& ticker : tickers) {
    SCOPED_TRACE(ticker);
    const std::int64_t bars =
        db.Number("SELECT COUNT(*) FROM polygon_stock_bars WHERE ticker = '" + ticker + "'");
    if (ticker == failing) {
      EXPECT_EQ(bars, 0);
    } else {
      EXPECT_GT(bars, 0) << "a ticker behind the failing one was never fetched";
    }
  }
}

}  // namespace
}  // namespace qv::e2e
