// Time series through the Storage interface, on each engine: the work lists of time-bound runs
// and the reads and deletes that fit a series table to its list and history window.
#include "engine_fixture.h"
#include "storage/storage.h"
#include "test_rows.h"

namespace qv::storage {
namespace {

using testrows::BarRow;
using testrows::EngineTest;
using testrows::MakeBars;
using testrows::TickerRow;

class EngineSeriesTest : public EngineTest {
 protected:
  // Each pair is a ticker (nullopt stores NULL) and an active flag. Ids count from 1 in the given
  // order, so three pairs get ids 1, 2 and 3.
  void AddTickers(std::vector<std::pair<std::optional<std::string>, int>> tickers) {
    std::vector<TickerRow> rows;
    for (auto& [ticker, active] : tickers) {
      TickerRow row;
      row.id = static_cast<std::int64_t>(rows.size()) + 1;
      row.ticker = ticker;
      row.active = active;
      rows.push_back(row);
    }
    Write(rows, "tickers");
  }

  base::Result<std::vector<TimeBoundJob>> Jobs() { return BarRow{}.GetListOfJobs(Bg(), *storage_); }

  // "TICKER@ts" of every bar, in key order.
  std::vector<std::string> Bars() {
    // Ordering by ticker, then timestamp, gives a stable list to compare.
    auto rows = storage_->ExecRows(
        Bg(), "SELECT ticker, timestamp_ms FROM polygon_stock_bars ORDER BY ticker, timestamp_ms",
        {});
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    std::vector<std::string> bars;
    if (!rows.ok()) return bars;
    for (const DataRow& row : *rows) {
      bars.push_back(std::get<std::string>(row.at("ticker")) + "@" +
                     std::to_string(std::get<std::int64_t>(row.at("timestamp_ms"))));
    }
    return bars;
  }
};
QV_INSTANTIATE_FOR_ENGINES(EngineSeriesTest);

TEST_P(EngineSeriesTest, NoMatchingSourceRowsGiveNoJobs) {
  // An inactive ticker gives no job.
  AddTickers({{"AAPL", 0}});
  auto jobs = Jobs();
  ASSERT_TRUE(jobs.ok()) << jobs.error().Message();
  EXPECT_TRUE(jobs->empty());
}

TEST_P(EngineSeriesTest, MissingSeriesTableStartsEverySpecifierAtZero) {
  // With no bar table, each active source row starts at 0. A repeated ticker gives a repeated job,
  // in source order.
  AddTickers({{"AAPL", 1}, {"MSFT", 1}, {"AAPL", 1}});
  auto jobs = Jobs();
  ASSERT_TRUE(jobs.ok()) << jobs.error().Message();
  EXPECT_EQ(*jobs, (std::vector<TimeBoundJob>{{0, "AAPL"}, {0, "MSFT"}, {0, "AAPL"}}));
}

TEST_P(EngineSeriesTest, EachSpecifierContinuesFromItsLatestStoredTimestamp) {
  // Ten AAPL bars from 5000 end at 5009, so both AAPL rows resume at 5009, the stored latest and
  // not one past it. IBM is inactive, so its bars give no job. MSFT has no bars and starts at 0.
  // The quoted name's two bars from 300 give 301, which shows that quotes, commas and backslashes
  // are matched exactly.
  AddTickers({{"MSFT", 1}, {"AAPL", 1}, {"IBM", 0}, {"AAPL", 1}, {"ZZ \"quoted\", \\x", 1}});
  Write(MakeBars("AAPL", 10, 5000), BarRow::kTable);
  Write(MakeBars("IBM", 10, 9000), BarRow::kTable);
  Write(MakeBars("ZZ \"quoted\", \\x", 2, 300), BarRow::kTable);
  auto jobs = Jobs();
  ASSERT_TRUE(jobs.ok()) << jobs.error().Message();
  EXPECT_EQ(*jobs, (std::vector<TimeBoundJob>{
                       {0, "MSFT"}, {5009, "AAPL"}, {5009, "AAPL"}, {301, "ZZ \"quoted\", \\x"}}));
}

TEST_P(EngineSeriesTest, NullSpecifierFailsTheWholeCall) {
  // An active row with a NULL ticker fails the whole call rather than being skipped.
  AddTickers({{"AAPL", 1}, {std::nullopt, 1}});
  auto jobs = Jobs();
  ASSERT_FALSE(jobs.ok());
  EXPECT_EQ(jobs.error().Message(), "specifier column 'ticker' is not a string");
}

TEST_P(EngineSeriesTest, MissingSourceTableIsReported) {
  // The tickers table was never written, so the read error comes wrapped in the source-table
  // message.
  auto jobs = Jobs();
  ASSERT_FALSE(jobs.ok());
  EXPECT_TRUE(jobs.error().Message().starts_with(
      "failed to read specifier source 'tickers': read tickers: "))
      << jobs.error().Message();
}

TEST_P(EngineSeriesTest, NewestStoredTimeIsTheLatestOverAllSeries) {
  // No table and an empty table both give nullopt. Once bars exist, the newest is 9002 from IBM's
  // three bars at 9000, although AAPL and MSFT have more rows.
  auto newest = [&] { return storage_->NewestStoredTime(Bg(), BarRow{}); };
  ASSERT_TRUE(newest().ok()) << newest().error().Message();
  EXPECT_EQ(*newest(), std::nullopt) << "no table yet";
  ASSERT_TRUE(storage_->ResetTable(Bg(), BarRow{}, {}).ok());
  ASSERT_TRUE(newest().ok()) << newest().error().Message();
  EXPECT_EQ(*newest(), std::nullopt) << "an empty table";

  Write(MakeBars("AAPL", 10, 5000), BarRow::kTable);
  Write(MakeBars("IBM", 3, 9000), BarRow::kTable);
  Write(MakeBars("MSFT", 10, 100), BarRow::kTable);
  ASSERT_TRUE(newest().ok()) << newest().error().Message();
  EXPECT_EQ(*newest(), 9002);
}

TEST_P(EngineSeriesTest, FirstStoredTimeOfASpecifier) {
  Write(MakeBars("AAPL", 10, 5000), BarRow::kTable);
  Write(MakeBars("AAPL", 2, 4000), BarRow::kTable);
  Write(MakeBars("IBM", 3, 100), BarRow::kTable);
  // AAPL's first is 4000 from the later write, because order of writing does not count. A ticker
  // with no bars gives 0, not an error.
  for (const auto& [specifier, first] :
       {std::pair<std::string, std::int64_t>{"AAPL", 4000}, {"IBM", 100}, {"NONE", 0}}) {
    auto found = storage_->FirstStoredTime(Bg(), BarRow{}, specifier);
    ASSERT_TRUE(found.ok()) << found.error().Message();
    EXPECT_EQ(*found, first) << specifier;
  }
}

TEST_P(EngineSeriesTest, DeleteUnlistedSeriesKeepsTheListedOnes) {
  // A NULL specifier in the list must not make every series look unlisted (NOT IN over a NULL).
  AddTickers({{"AAPL", 1}, {"IBM", 0}, {std::nullopt, 1}});
  // IBM is inactive but listed, and it is kept. Only MSFT, absent from the source, is deleted.
  Write(MakeBars("AAPL", 2, 100), BarRow::kTable);
  Write(MakeBars("IBM", 2, 100), BarRow::kTable);
  Write(MakeBars("MSFT", 2, 100), BarRow::kTable);
  auto deleted = storage_->DeleteUnlistedSeries(Bg(), BarRow{}, TickerRow{});
  ASSERT_TRUE(deleted.ok()) << deleted.error().Message();
  EXPECT_EQ(Bars(), (std::vector<std::string>{"AAPL@100", "AAPL@101", "IBM@100", "IBM@101"}));
}

TEST_P(EngineSeriesTest, DeleteRowsBeforeCutsEverySeriesAtTheStart) {
  Write(MakeBars("AAPL", 4, 100), BarRow::kTable);
  Write(MakeBars("IBM", 2, 101), BarRow::kTable);
  // Rows from 102 on stay: AAPL 100..103 keeps 102 and 103, and IBM 101..102 keeps 102.
  ASSERT_TRUE(storage_->DeleteRowsBefore(Bg(), BarRow{}, 102).ok());
  EXPECT_EQ(Bars(), (std::vector<std::string>{"AAPL@102", "AAPL@103", "IBM@102"}));
}

}  // namespace
}  // namespace qv::storage
