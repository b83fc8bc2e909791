// When a bars table is rebuilt and when it continues from what is stored: a rebuild cut short
// before its reset rebuilds again, and a failed rebuild keeps what it stored for the next run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "service_harness.h"
#include "stored_bars.h"

namespace qv::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kBars = "stockbarspolygon";
constexpr std::int64_t kFiveMinutesMs = 5 * 60'000;

std::string polygonBars(const std::string& interval) {
  return R"({"type":"stockbars","provider_id":"polygon","indexes":[["timestamp_ms"]],)"
         R"("should_keep_updated":true,"metadata":{"interval":")" +
         interval + R"(","duration":)" + std::to_string(kMinuteBarsHistoryMs) + "}}";
}

class RebuildTest : public ::testing::Test {
 protected:
  void writeConfig(const std::string& bars) {
    std::ofstream(dir_ / "quorvane-config.json") << ServiceConfig({kPolygonTickers, bars});
  }
  std::unique_ptr<ServiceProcess> start(std::vector<std::string> env = {}) {
    return std::make_unique<ServiceProcess>(dir_.path(), fake_.BaseURL(), env);
  }
  // Runs the service until the bars' run has succeeded, then stops it.
  void runBarsToSuccess() {
    auto service = start();
    ASSERT_TRUE(service->WaitForLine(JobDone(kBars), std::chrono::seconds(120)))
        << service->Output();
    ASSERT_EQ(service->Interrupt(), 0) << service->Errors();
  }
  ReadOnlyDatabase database() const { return ReadOnlyDatabase(dir_ / "quorvane-database.db"); }
  std::map<std::string, std::int64_t> barsPerTicker() const {
    std::map<std::string, std::int64_t> counts;
    for (const auto& row :
         database().Rows("SELECT ticker, COUNT(*) FROM polygon_stock_bars GROUP BY ticker")) {
      counts[row[0]] = std::stoll(row[1]);
    }
    return counts;
  }

  FakeProviderProcess fake_{8};
  testing::TempDir dir_;
};

TEST_F(RebuildTest, ARebuildCutShortBeforeItsResetRebuildsAgainInsteadOfMixingIntervals) {
  writeConfig(polygonBars("1Min"));
  runBarsToSuccess();
  ASSERT_GT(database().Number("SELECT COUNT(*) FROM polygon_stock_bars WHERE timestamp_ms % " +
                              std::to_string(kFiveMinutesMs) + " <> 0"),
            0)
      << "minute bars that a 5-minute table must not keep";

  // The new interval's run is killed while it waits right before emptying the table.
  writeConfig(polygonBars("5Min"));
  {
    auto service = start({"QUORVANE_TEST_HOLD_BEFORE_RESET_MS=600000"});
    ASSERT_TRUE(service->WaitForLine("table=polygon_stock_bars holds ")) << service->Output();
    EXPECT_THAT(service->Output(), HasSubstr(JobStart(kBars, "ConfigChanged")));
    service->Kill();
  }

  auto service = start();
  ASSERT_TRUE(service->WaitForLine(JobDone(kBars), std::chrono::seconds(120))) << service->Output();
  ASSERT_EQ(service->Interrupt(), 0) << service->Errors();
  EXPECT_THAT(service->Output(), HasSubstr(JobStart(kBars, "ConfigChanged")));
  EXPECT_THAT(service->Output(), Not(HasSubstr(JobStart(kBars, "ResumeInterrupted"))));
  const ReadOnlyDatabase db = database();
  EXPECT_EQ(db.Number("SELECT COUNT(*) FROM polygon_stock_bars WHERE timestamp_ms % " +
                      std::to_string(kFiveMinutesMs) + " <> 0"),
            0)
      << "mixed: bars of the old interval left in the rebuilt table";
  EXPECT_GT(db.Number("SELECT COUNT(*) FROM polygon_stock_bars"), 0);
  EXPECT_EQ(DuplicateBars(db), 0);
}

TEST_F(RebuildTest, AFailedRebuildKeepsItsBarsAndTheNextRunContinuesFromThem) {
  // One ticker answers 500 to every bars request: each run fails after the others were stored.
  const std::set<std::string> tickers = ServedPolygonTickers(fake_);
  ASSERT_GE(tickers.size(), 2u);
  const std::string failing = *tickers.rbegin();
  fake_.AddFault(R"({"path":"/v2/aggs/ticker/)" + failing +
                 R"(/","kind":"status","status":500,"times":0})");
  writeConfig(polygonBars("1Min"));

  std::map<std::string, std::int64_t> first;
  {
    auto service = start();
    ASSERT_TRUE(service->WaitForLine("[JOB] fail " + std::string(kBars) + " in "))
        << service->Output();
    ASSERT_EQ(service->Interrupt(), 0) << service->Errors();
    first = barsPerTicker();
  }
  ASSERT_FALSE(first.empty()) << "the failed run stored the bars it fetched";

  // A restart forgets the back-off: the next run comes at once, and continues.
  auto service = start();
  ASSERT_TRUE(service->WaitForLine("[JOB] fail " + std::string(kBars) + " in "))
      << service->Output();
  ASSERT_EQ(service->Interrupt(), 0) << service->Errors();
  EXPECT_THAT(service->Output(), HasSubstr(JobStart(kBars, "ResumeInterrupted")));
  EXPECT_THAT(service->Output(), Not(HasSubstr(JobStart(kBars, "ConfigChanged"))));
  const std::map<std::string, std::int64_t> second = barsPerTicker();
  for (const auto& [ticker, count] : first) {
    SCOPED_TRACE(ticker);
    ASSERT_TRUE(second.contains(ticker)) << "the bars stored by the failed run were deleted";
    EXPECT_GE(second.at(ticker), count);
  }
  EXPECT_EQ(DuplicateBars(database()), 0);
}

}  // namespace
}  // namespace qv::e2e
