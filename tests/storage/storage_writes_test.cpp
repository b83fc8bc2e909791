#include <algorithm>

#include "base/text.h"
#include "storage/fetcher_state.h"
#include "storage/sql_text.h"
#include "storage/sqlite/sqlite_storage_internal.h"
#include "storage/storage.h"
#include "test_rows.h"

namespace qv::storage {
namespace {

using testrows::BarRow;
using testrows::Bg;
using testrows::MakeBars;
using testrows::StorageTest;
using testrows::WideRow;

// The row counts of the multi-row statements prepared while `fn` runs.
template <class Fn>
std::vector<int> PreparedUpsertShapes(Storage& storage, int columns, Fn fn) {
  std::vector<int> shapes;
  const std::string group = "(" + buildPlaceholderBlock(columns, 1).substr(1);
  detail::StorageInternals::pool(storage).SetPrepareObserver([&](std::string_view sql) {
    if (!sql.starts_with("INSERT INTO")) return;
    int rows = 0;
    for (std::size_t at = sql.find(group); at != std::string_view::npos;
         at = sql.find(group, at + 1))
      ++rows;
    shapes.push_back(rows);
  });
  fn();
  detail::StorageInternals::pool(storage).SetPrepareObserver(nullptr);
  return shapes;
}

TEST(PlaceholderBlock, GroupsOfQuestionMarks) {
  EXPECT_EQ(buildPlaceholderBlock(2, 3), "(?,?),(?,?),(?,?)");
  EXPECT_EQ(buildPlaceholderBlock(1, 1), "(?)");
}

TEST_F(StorageTest, BatchesUseAtMostTwoStatementShapes) {
  struct Case {
    int rows;
    std::vector<int> shapes;
  };
  // 8 columns: 999 / 8 = 124 rows per full statement; the full shape is prepared first always.
  for (const Case& c : {Case{250, {124, 2}}, Case{248, {124}}, Case{3, {124, 3}}}) {
    std::vector<BarRow> bars = MakeBars("T" + std::to_string(c.rows), c.rows);
    std::vector<int> shapes =
        PreparedUpsertShapes(*storage_, 8, [&] { Write(bars, BarRow::kTable); });
    EXPECT_EQ(shapes, c.shapes) << c.rows << " rows";
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars WHERE ticker = 'T" +
                       std::to_string(c.rows) + "'"),
              c.rows);
  }
}

TEST_F(StorageTest, VeryWideKindIsWrittenOneRowPerStatement) {
  std::vector<WideRow> rows(3);
  for (int i = 0; i < 3; ++i) rows[static_cast<std::size_t>(i)].id = i + 1;
  std::vector<int> shapes = PreparedUpsertShapes(*storage_, 1001, [&] { Write(rows, "wide"); });
  EXPECT_EQ(shapes, std::vector<int>{1});
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM wide"), 3);
  EXPECT_EQ(QueryInt("SELECT c999 FROM wide WHERE id = 3"), 3999);
}

TEST_F(StorageTest, EmptyRequestSucceedsWithoutCreatingTheTable) {
  Write(std::vector<BarRow>{}, BarRow::kTable);
  EXPECT_FALSE(Exists(BarRow::kTable));
}

TEST_F(StorageTest, MissingStagingTableFailsAndCreatesNothing) {
  std::vector<BarRow> bars = MakeBars("AAPL", 2);
  auto written =
      storage_->WriteDataToTable(Bg(), RowSpan<BarRow>(bars), "polygon_stock_bars_staging", {});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().Message(),
            "staging table \"polygon_stock_bars_staging\" does not exist");
  EXPECT_FALSE(Exists(BarRow::kTable));
  EXPECT_FALSE(Exists("polygon_stock_bars_staging"));
}

TEST_F(StorageTest, FirstWriteCreatesTableAndIndexesOncePerProcess) {
  const IndexList indexes{{"ticker", "timestamp_ms"}};
  Write(MakeBars("AAPL", 2), BarRow::kTable, indexes);
  EXPECT_EQ(IndexesOn(BarRow::kTable),
            std::vector<std::string>{"idx_polygon_stock_bars_ticker_timestamp_ms"});

  // Later writes in the same process leave the schema alone, whatever list they carry.
  Write(MakeBars("AAPL", 2), BarRow::kTable, {{"ticker"}});
  EXPECT_EQ(IndexesOn(BarRow::kTable),
            std::vector<std::string>{"idx_polygon_stock_bars_ticker_timestamp_ms"});

  // After a restart the first write reconciles again.
  Reopen();
  Write(MakeBars("AAPL", 2), BarRow::kTable, {{"ticker"}});
  EXPECT_EQ(IndexesOn(BarRow::kTable), std::vector<std::string>{"idx_polygon_stock_bars_ticker"});
}

TEST_F(StorageTest, ConflictingRowsReplaceEveryOtherColumn) {
  Write(MakeBars("AAPL", 5, 1000, 1.0), BarRow::kTable);
  Write(MakeBars("AAPL", 5, 1000, 2.0), BarRow::kTable);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars"), 5);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars WHERE open = 2.0 AND close = 2.0"),
            5);
}

TEST_F(StorageTest, FailingChunkRollsBackTheWholeRequest) {
  std::vector<BarRow> bars = MakeBars("AAPL", 250);
  bars[200].close.reset();  // second chunk: NOT NULL violation
  auto written = storage_->WriteDataToTable(Bg(), RowSpan<BarRow>(bars), BarRow::kTable, {});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().Message(),
            "batch insert into polygon_stock_bars failed: NOT NULL constraint failed: "
            "polygon_stock_bars.close");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars"), 0);
}

TEST_F(StorageTest, ShapeErrorsOfARowKind) {
  // All columns in the conflict target: the update list is empty and preparation fails.
  struct AllKeys final : Persistable {
    const TableSchema& Schema() const override {
      static const TableSchema kSchema({{"a", ColumnType::kText}}, {"a"});
      return kSchema;
    }
    std::string TableName() const override { return "keys"; }
    void Values(ValueSink& out) const override { out.Add("x"); }
  };
  std::vector<AllKeys> keys(1);
  auto written = storage_->WriteDataToTable(Bg(), RowSpan<AllKeys>(keys), "keys", {});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().Message(), "incomplete input");

  struct NoColumns final : Persistable {
    const TableSchema& Schema() const override {
      static const TableSchema kSchema({}, {});
      return kSchema;
    }
    std::string TableName() const override { return "bare"; }
    void Values(ValueSink&) const override {}
  };
  std::vector<NoColumns> bare(1);
  written = storage_->WriteDataToTable(Bg(), RowSpan<NoColumns>(bare), "bare", {});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().Message(), "persistable bare has no columns");
}

TEST_F(StorageTest, CreateTableFailureLeavesTheTableUnverified) {
  struct Broken final : Persistable {
    // The key names no column, so the table cannot be created.
    const TableSchema& Schema() const override {
      static const TableSchema kSchema({{"a", ColumnType::kText}, {"b", ColumnType::kText}},
                                       {"a", "missing"});
      return kSchema;
    }
    std::string TableName() const override { return "broken"; }
    void Values(ValueSink& out) const override { out.AddAll("a", "b"); }
  };
  std::vector<Broken> rows(1);
  auto written = storage_->WriteDataToTable(Bg(), RowSpan<Broken>(rows), "broken", {});
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error().Message().starts_with("create table broken: "))
      << written.error().Message();
  EXPECT_FALSE(detail::StorageInternals::IsTableVerified(*storage_, "broken"));
}

TEST_F(StorageTest, ReadDataReturnsTheKindsColumnsFiltered) {
  std::vector<testrows::TickerRow> tickers(3);
  for (int i = 0; i < 3; ++i) {
    tickers[static_cast<std::size_t>(i)].id = i + 1;
    tickers[static_cast<std::size_t>(i)].ticker = "T" + std::to_string(i);
    tickers[static_cast<std::size_t>(i)].active = i % 2;
  }
  Write(tickers, "tickers");
  auto rows = storage_->ReadData(Bg(), testrows::TickerRow{}, "active = ?", SqlArgs(1));
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(std::get<std::string>(rows->front().at("ticker")), "T1");
  EXPECT_EQ(std::get<std::int64_t>(rows->front().at("id")), 2);

  auto missing = storage_->ReadData(Bg(), WideRow{}, "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "read wide: no such table: wide");
}

TEST_F(StorageTest, FetcherStatesRoundTrip) {
  auto empty = storage_->ReadAllFetcherStates(Bg());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(Exists("_fetcher_state"));

  FetcherState first;
  first.SourceID = "stockbarspolygon";
  first.StateString = "s1";
  first.LastUpdated = 42;
  FetcherState second = first;
  second.StateString = "s2";
  second.RunningStateHash = "r";
  second.ForceFullRefresh = 1;
  second.Paused = 1;
  Write(std::vector<FetcherState>{first}, "_fetcher_state");
  Write(std::vector<FetcherState>{second}, "_fetcher_state");

  Reopen();
  auto states = storage_->ReadAllFetcherStates(Bg());
  ASSERT_TRUE(states.ok());
  ASSERT_EQ(states->size(), 1u);
  EXPECT_EQ(states->at("stockbarspolygon"), second);
}

TEST_F(StorageTest, FetcherStateToleratesNullColumns) {
  ASSERT_TRUE(storage_->ReadAllFetcherStates(Bg()).ok());
  Exec("INSERT INTO _fetcher_state (source_id) VALUES ('x')");
  auto states = storage_->ReadAllFetcherStates(Bg());
  ASSERT_TRUE(states.ok());
  EXPECT_EQ(states->at("x").StateString, "");
  EXPECT_EQ(states->at("x").LastUpdated, 0);
}

}  // namespace
}  // namespace qv::storage
