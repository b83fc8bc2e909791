// Index reconciliation through Storage::EnsureIndexesMatch, on each engine.
#include "engine_fixture.h"
#include "storage/indexes.h"
#include "storage/storage.h"
#include "support/log_capture.h"
#include "test_rows.h"

namespace qv::storage {
namespace {

using testrows::BarRow;
using testrows::EngineTest;
using testrows::MakeBars;

// Each test starts with three bars and an index made outside reconciliation, which reconciliation
// must leave in place.
class EngineIndexesTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Nothing is written when the base setup failed to open a database.
    if (HasFatalFailure()) return;
    Write(MakeBars("A", 3), BarRow::kTable);
    Exec("CREATE INDEX by_hand ON polygon_stock_bars (volume)");
  }

  // Reconciles `table` and counts the callbacks.
  base::Result<void> Ensure(const IndexList& indexes, const std::string& table = BarRow::kTable) {
    // The two callbacks wrap any change EnsureIndexesMatch makes, so the counts tell whether a
    // call changed anything.
    return storage_->EnsureIndexesMatch(
        Bg(), table, indexes, [&] { ++starts_; }, [&] { ++ends_; });
  }

  int starts_ = 0;
  int ends_ = 0;
};
QV_INSTANTIATE_FOR_ENGINES(EngineIndexesTest);

TEST_P(EngineIndexesTest, CreatesDropsAndLeavesOthersAlone) {
  {
    qv::testing::LogCapture capture;
    // An empty column list is ignored; two lists with the same name count once.
    ASSERT_TRUE(Ensure({{"ticker"}, {}, {"ticker", "timestamp_ms"}, {"ticker"}}).ok());
    EXPECT_TRUE(
        capture.Contains("[IDX] creating index: idx_polygon_stock_bars_ticker_timestamp_ms"));
  }
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(ends_, 1);
  EXPECT_EQ(IndexesOn(BarRow::kTable),
            (std::vector<std::string>{"by_hand", "idx_polygon_stock_bars_ticker",
                                      "idx_polygon_stock_bars_ticker_timestamp_ms"}));
  {
    qv::testing::LogCapture capture;
    // The same set in another order changes nothing.
    ASSERT_TRUE(Ensure({{"ticker", "timestamp_ms"}, {"ticker"}}).ok());
    EXPECT_FALSE(capture.Contains("[IDX]")) << "nothing to change, nothing logged";
  }
  EXPECT_EQ(starts_, 1) << "nothing to change, no callbacks";
  EXPECT_EQ(ends_, 1);
  {
    qv::testing::LogCapture capture;
    // Leaving {"ticker"} out of the list drops its index, and both callbacks fire a second time.
    ASSERT_TRUE(Ensure({{"ticker", "timestamp_ms"}}).ok());
    EXPECT_TRUE(capture.Contains("[IDX] dropping index: idx_polygon_stock_bars_ticker"));
  }
  EXPECT_EQ(starts_, 2);
  EXPECT_EQ(ends_, 2);
  EXPECT_EQ(IndexesOn(BarRow::kTable),
            (std::vector<std::string>{"by_hand", "idx_polygon_stock_bars_ticker_timestamp_ms"}));
}

TEST_P(EngineIndexesTest, BadColumnRollsBackTheWholeReconciliation) {
  ASSERT_TRUE(Ensure({{"ticker"}}).ok());
  // This would create timestamp_ms and drop ticker, but "nope" is not a column. Both steps are
  // undone, and the callbacks still count one more each.
  auto failed = Ensure({{"timestamp_ms"}, {"nope"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Message().starts_with("create index idx_polygon_stock_bars_nope: "))
      << failed.error().Message();
  EXPECT_EQ(starts_, 2);
  EXPECT_EQ(ends_, 2) << "the end is announced after a failure too";
  EXPECT_EQ(IndexesOn(BarRow::kTable),
            (std::vector<std::string>{"by_hand", "idx_polygon_stock_bars_ticker"}))
      << "the drop of the ticker index is rolled back with the failed creation";
}

TEST_P(EngineIndexesTest, ColumnNamesCannotSmuggleSql) {
  // The column text holds SQL. The call fails and the table is still there.
  auto failed = Ensure({{"ticker); DROP TABLE polygon_stock_bars; --"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(Exists(BarRow::kTable));
}

// Names past PostgreSQL's 63-byte limit: two indexes whose names share their first 63 bytes stay
// two indexes, and a long table name keeps its indexes recognised as its own.
TEST_P(EngineIndexesTest, LongIndexNamesSettle) {
  const IndexList wide{{"ticker", "timestamp_ms", "open", "high", "low", "close", "volume"},
                       {"ticker", "timestamp_ms", "open", "high", "low", "close", "transactions"}};
  // This guard ensures the generated name really passes 63 bytes, so the case exercises the limit.
  ASSERT_GT(IndexName(BarRow::kTable, wide[0]).size(), 63u);
  ASSERT_TRUE(Ensure(wide).ok());
  // Two wide indexes plus by_hand make three, so the two long names did not collapse into one.
  EXPECT_EQ(IndexesOn(BarRow::kTable).size(), 3u);
  ASSERT_TRUE(Ensure(wide).ok());
  EXPECT_EQ(starts_, 1) << "the second reconciliation changes nothing";
  ASSERT_TRUE(Ensure({wide[1]}).ok());
  EXPECT_EQ(IndexesOn(BarRow::kTable).size(), 2u);
  ASSERT_TRUE(Ensure({}).ok());
  EXPECT_EQ(IndexesOn(BarRow::kTable), std::vector<std::string>{"by_hand"});

  // 58 bytes of table name plus "idx_" and "_a_b" give 66 bytes, past the limit.
  const std::string long_table(58, 't');
  Exec("CREATE TABLE " + long_table + " (a INTEGER, b INTEGER)");
  // The counters are reset so that the long-table part is counted on its own.
  starts_ = ends_ = 0;
  ASSERT_TRUE(Ensure({{"a", "b"}}, long_table).ok());
  ASSERT_TRUE(Ensure({{"a", "b"}}, long_table).ok());
  EXPECT_EQ(starts_, 1) << "the second reconciliation changes nothing";
  EXPECT_EQ(IndexesOn(long_table).size(), 1u);
  ASSERT_TRUE(Ensure({}, long_table).ok());
  EXPECT_TRUE(IndexesOn(long_table).empty());
  // Every start had its end.
  EXPECT_EQ(ends_, starts_);
}

}  // namespace
}  // namespace qv::storage
