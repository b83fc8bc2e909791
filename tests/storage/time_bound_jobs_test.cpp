/*
 * Tests how the storage finds the newest stored time of BarRow and builds its jobs, by watching
 * the SQL the connection pool prepares. LookupQuery installs a prepare observer around a call and
 * keeps the MAX lookup it sees. The tests then check that the newest-time query's plan has no full
 * scan of the bars table, and when the job lookup names the (ticker, timestamp_ms) index with
 * INDEXED BY.
 */
#include "storage/sqlite/sqlite_storage_internal.h"
#include "storage/storage.h"
#include "test_rows.h"

namespace qv::storage {
namespace {

using testrows::BarRow;
using testrows::Bg;
using testrows::MakeBars;
using testrows::StorageTest;
using testrows::TickerRow;

class TimeBoundJobsTest : public StorageTest {
 protected:
  void AddTickers(std::vector<std::pair<std::optional<std::string>, int>> tickers) {
    std::vector<TickerRow> rows;
    for (auto& [ticker, active] : tickers) {
      TickerRow row;
      // Ids run from 1 in the given order, since rows.size() is read before each push.
      row.id = static_cast<std::int64_t>(rows.size()) + 1;
      row.ticker = ticker;
      row.active = active;
      rows.push_back(row);
    }
    Write(rows, "tickers");
  }

  base::Result<std::vector<TimeBoundJob>> Jobs() { return BarRow{}.GetListOfJobs(Bg(), *storage_); }

  // The last-timestamp lookup the generator prepared during `fn`.
  template <class Fn>
  std::string LookupQuery(Fn fn) {
    std::string query;
    // When several matching statements are prepared, the last one is kept.
    detail::StorageInternals::pool(*storage_).SetPrepareObserver([&](std::string_view sql) {
      if (sql.starts_with("SELECT MAX(")) query = sql;
    });
    fn();
    // Removed before returning, since the observer refers to the local `query`.
    detail::StorageInternals::pool(*storage_).SetPrepareObserver(nullptr);
    return query;
  }
};

// The newest bar over all series, found by one seek per series: a full scan would stall the
// status on a table of millions of bars.
TEST_F(TimeBoundJobsTest, NewestStoredTimeSeeksEachSeries) {
  auto newest = [&] { return storage_->NewestStoredTime(Bg(), BarRow{}); };
  // AAPL covers 5000..5009, IBM 9000..9002 and MSFT 100..109, so the newest bar is IBM's 9002,
  // though IBM has the fewest bars and is not written last.
  Write(MakeBars("AAPL", 10, 5000), BarRow::kTable);
  Write(MakeBars("IBM", 3, 9000), BarRow::kTable);
  Write(MakeBars("MSFT", 10, 100), BarRow::kTable);
  std::string query;
  detail::StorageInternals::pool(*storage_).SetPrepareObserver([&](std::string_view sql) {
    if (sql.starts_with("WITH RECURSIVE")) query = sql;
  });
  const base::Result<std::optional<std::int64_t>> found = newest();
  detail::StorageInternals::pool(*storage_).SetPrepareObserver(nullptr);
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(*found, 9002);

  ASSERT_FALSE(query.empty());
  auto conn = detail::StorageInternals::pool(*storage_).Acquire(Bg());
  ASSERT_TRUE(conn.ok());
  auto plan = (*conn)->Prepare("EXPLAIN QUERY PLAN " + query);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  int steps = 0;
  // Column 3 of EXPLAIN QUERY PLAN holds each step's text; a full scan of the bars table reads
  // "SCAN polygon_stock_bars".
  for (base::Result<bool> row = plan->Step(); row.ok() && *row; row = plan->Step(), ++steps) {
    const std::string step(plan->ColumnText(3));
    EXPECT_FALSE(step.starts_with("SCAN polygon_stock_bars")) << step;
  }
  // Keeps an empty plan from passing the loop without checking anything.
  EXPECT_GT(steps, 0);
}

TEST_F(TimeBoundJobsTest, LookupNamesOnlyTheExactConventionalIndex) {
  AddTickers({{"AAPL", 1}});
  Write(MakeBars("AAPL", 3, 100), BarRow::kTable);
  struct Case {
    IndexList indexes;
    bool indexed_by;
  };
  // Only an index on exactly (ticker, timestamp_ms) in that order is named; a differently cased
  // column name still counts, while a reversed order, an extra column or no index do not.
  for (const Case& c :
       {Case{{{"ticker", "timestamp_ms"}}, true}, Case{{{"TICKER", "timestamp_ms"}}, true},
        Case{{{"timestamp_ms", "ticker"}}, false},
        Case{{{"ticker", "timestamp_ms", "open"}}, false}, Case{{}, false}}) {
    ASSERT_TRUE(storage_->EnsureIndexesMatch(Bg(), BarRow::kTable, c.indexes, {}, {}).ok());
    base::Result<std::vector<TimeBoundJob>> jobs = std::vector<TimeBoundJob>{};
    const std::string query = LookupQuery([&] { jobs = Jobs(); });
    ASSERT_TRUE(jobs.ok()) << jobs.error().Message();
    // Bars at 100, 101 and 102 give one job at 102 for the single active ticker, whatever the
    // index.
    EXPECT_EQ(*jobs, (std::vector<TimeBoundJob>{{102, "AAPL"}}));
    EXPECT_EQ(query.find("INDEXED BY \"idx_polygon_stock_bars_ticker_timestamp_ms\"") !=
                  std::string::npos,
              c.indexed_by)
        << query;
  }
}

// A user index on table "polygon_stock" over (bars_ticker, timestamp_ms) carries the conventional
// name of this table's (ticker, timestamp_ms) index; naming it in INDEXED BY would fail the run.
TEST_F(TimeBoundJobsTest, ConventionalNameOnAnotherTableIsNotNamed) {
  AddTickers({{"AAPL", 1}});
  Write(MakeBars("AAPL", 3, 100), BarRow::kTable);
  // The table "polygon_stock" with column "bars_ticker" joins to the same index name as
  // "polygon_stock_bars" with "ticker", so the name alone cannot tell them apart.
  Exec("CREATE TABLE polygon_stock (bars_ticker TEXT, timestamp_ms INTEGER)");
  Exec(
      "CREATE INDEX idx_polygon_stock_bars_ticker_timestamp_ms ON polygon_stock (bars_ticker, "
      "timestamp_ms)");
  base::Result<std::vector<TimeBoundJob>> jobs = std::vector<TimeBoundJob>{};
  const std::string query = LookupQuery([&] { jobs = Jobs(); });
  ASSERT_TRUE(jobs.ok()) << jobs.error().Message();
  EXPECT_EQ(*jobs, (std::vector<TimeBoundJob>{{102, "AAPL"}}));
  // No INDEXED BY at all, since the index of that name belongs to another table.
  EXPECT_EQ(query.find("INDEXED BY"), std::string::npos) << query;
}

}  // namespace
}  // namespace qv::storage
