// Row writes and reads through the Storage interface, on each engine.
#include <cmath>
#include <limits>
#include <thread>

#include "engine_fixture.h"
#include "storage/fetcher_state.h"
#include "storage/storage.h"
#include "test_rows.h"

namespace qv::storage {
namespace {

using ::testing::HasSubstr;
using testrows::BarRow;
using testrows::EngineTest;
using testrows::MakeBars;
using testrows::TickerRow;

// Values of every storage class, to check what reads back.
struct SampleRow final : Persistable {
  std::int64_t id = 0;
  // Each optional column can be written as NULL; sample row 3 leaves all four empty.
  std::optional<std::string> label;
  std::optional<std::int64_t> count;
  std::optional<double> ratio;
  std::optional<bool> enabled;

  const TableSchema& Schema() const override {
    // id is the key column, so rows of this kind upsert by id.
    static const TableSchema kSchema({{"id", ColumnType::kInteger, true},
                                      {"label", ColumnType::kText},
                                      {"count", ColumnType::kInteger},
                                      {"ratio", ColumnType::kReal},
                                      {"enabled", ColumnType::kBoolean}},
                                     {"id"});
    return kSchema;
  }
  std::string TableName() const override { return "samples"; }
  // Values are handed over in the same order as the schema lists its columns.
  void Values(ValueSink& out) const override { out.AddAll(id, label, count, ratio, enabled); }
};

// Weekly bars that a provider dates by the latest day of the week so far: each row stands for the
// week that holds its timestamp (weeks of 7000 ms from 0 here).
struct WeekBarRow final : TimeBoundPersistable {
  std::string ticker;
  std::int64_t timestamp_ms = 0;
  double close = 0;

  // Weeks run from 0 in spans of 7000 ms: [0, 7000), [7000, 14000), [14000, 21000) and so on.
  static constexpr std::int64_t kWeek = 7000;

  const TableSchema& Schema() const override {
    static const TableSchema kSchema({{"ticker", ColumnType::kText, true},
                                      {"timestamp_ms", ColumnType::kInteger, true},
                                      {"close", ColumnType::kReal}},
                                     {"ticker", "timestamp_ms"});
    return kSchema;
  }
  std::string TableName() const override { return "weekly_bars"; }
  void Values(ValueSink& out) const override { out.AddAll(ticker, timestamp_ms, close); }
  // No dependencies and no jobs: the kind only exists here to write period rows.
  std::vector<const SpecifierSource*> Dependencies() const override { return {}; }
  FetcherCategory Category() const override { return FetcherCategory::PolygonStocks; }
  base::Result<std::vector<TimeBoundJob>> GetListOfJobs(const base::Context&,
                                                        Storage&) const override {
    return std::vector<TimeBoundJob>{};
  }
  // Periods are kept per ticker, so AAPL and MSFT rows in the same week do not replace each other.
  const std::vector<std::string>& GroupingColumns() const override {
    static const std::vector<std::string> kGrouping{"ticker"};
    return kGrouping;
  }
  std::string TimestampColumn() const override { return "timestamp_ms"; }
  std::optional<TimeSpan> Period() const override {
    // Integer division rounds a non-negative timestamp down to its week: 15000 / 7000 * 7000 =
    // 14000, giving [14000, 21000), which 18000 shares; 7000 gives [7000, 14000).
    const std::int64_t start = timestamp_ms / kWeek * kWeek;
    return TimeSpan{start, start + kWeek};
  }
};

using EngineWritesTest = EngineTest;
// Runs every TEST_P below once per engine.
QV_INSTANTIATE_FOR_ENGINES(EngineWritesTest);

TEST_P(EngineWritesTest, EmptyRequestSucceedsWithoutCreatingTheTable) {
  // An empty batch returns success without touching the schema.
  Write(std::vector<BarRow>{}, BarRow::kTable);
  EXPECT_FALSE(Exists(BarRow::kTable));
}

TEST_P(EngineWritesTest, MissingStagingTableFailsAndCreatesNothing) {
  std::vector<BarRow> bars = MakeBars("AAPL", 2);
  // Writing to the staging name before PrepareStagingTable fails instead of creating it, and
  // neither it nor the live table appears.
  auto written =
      storage_->WriteDataToTable(Bg(), RowSpan<BarRow>(bars), "polygon_stock_bars_staging", {});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().Message(),
            "staging table \"polygon_stock_bars_staging\" does not exist");
  EXPECT_FALSE(Exists(BarRow::kTable));
  EXPECT_FALSE(Exists("polygon_stock_bars_staging"));
}

TEST_P(EngineWritesTest, FirstWriteCreatesTableAndIndexesOncePerProcess) {
  // The first write of the process creates the table and exactly this list of indexes.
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

TEST_P(EngineWritesTest, UpsertReplacesEveryOtherColumnAndTheLastRowOfAKeyWins) {
  // Five rows with timestamps from 1000, their prices at 1.0; the key is ticker and timestamp.
  Write(MakeBars("AAPL", 5, 1000, 1.0), BarRow::kTable);
  std::vector<BarRow> batch = MakeBars("AAPL", 5, 1000, 2.0);
  batch.push_back(MakeBars("AAPL", 1, 1002, 3.0)[0]);  // a later row of a key in the batch
  batch.push_back(MakeBars("AAPL", 1, 2000, 4.0)[0]);
  batch.push_back(MakeBars("AAPL", 1, 2000, 5.0)[0]);  // twice, and new to the table
  Write(batch, BarRow::kTable);

  // The five first keys plus the new key at 2000 give 6 rows.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars"), 6);
  // Of the five first keys, 1002 is overwritten again with 3.0, leaving four at 2.0; open at 2.0
  // as well shows every non-key column was replaced, not close alone.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars WHERE open = 2.0 AND close = 2.0"),
            4);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars WHERE timestamp_ms = ? AND "
                     "open = 3.0 AND close = 3.0",
                     SqlArgs(1002)),
            1);
  // Key 2000 came twice in one batch; the later row, close 5.0, is what remains.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars WHERE timestamp_ms = 2000 AND "
                     "close = 5.0"),
            1);
}

// The first writes of a process may come at once from several threads (the writer, a fetcher's
// state, the controller): each finds the table made, whoever made it.
TEST_P(EngineWritesTest, ConcurrentFirstWritesShareTheTable) {
  // Four threads each write 50 bars under their own ticker, then read the fetcher states, which
  // also creates _fetcher_state on first use.
  constexpr int kThreads = 4;
  std::vector<std::vector<BarRow>> bars;
  for (int t = 0; t < kThreads; ++t) bars.push_back(MakeBars("T" + std::to_string(t), 50));
  {
    // jthreads join when this block closes, so the counts below run after every write has
    // finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied into each thread; bars is shared, and each thread reads only its own element.
      threads.emplace_back([&, t] {
        auto written = storage_->WriteDataToTable(
            Bg(), RowSpan<BarRow>(bars[static_cast<std::size_t>(t)]), BarRow::kTable, {{"ticker"}});
        EXPECT_TRUE(written.ok()) << written.error().Message();
        auto states = storage_->ReadAllFetcherStates(Bg());
        EXPECT_TRUE(states.ok()) << states.error().Message();
      });
    }
  }
  // 4 × 50 = 200 rows: no thread's rows were lost to another thread creating the table.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars"), kThreads * 50);
  EXPECT_EQ(IndexesOn(BarRow::kTable), std::vector<std::string>{"idx_polygon_stock_bars_ticker"});
}

TEST_P(EngineWritesTest, FailingRowRollsBackTheWholeRequest) {
  Write(MakeBars("OLD", 3), BarRow::kTable);
  std::vector<BarRow> bars = MakeBars("AAPL", 250);
  bars[200].close.reset();  // NOT NULL violation late in the batch
  // An empty index list; the failure comes from the row, not the schema.
  auto written = storage_->WriteDataToTable(Bg(), RowSpan<BarRow>(bars), BarRow::kTable, {});
  ASSERT_FALSE(written.ok());
  const std::string& message = written.error().Message();
  EXPECT_TRUE(message.starts_with("batch insert into polygon_stock_bars failed: ")) << message;
  EXPECT_THAT(message, HasSubstr(ByEngine<std::string>(
                           "NOT NULL constraint failed: polygon_stock_bars.close",
                           "null value in column \"close\" of relation \"polygon_stock_bars\" "
                           "violates not-null constraint")));
  // None of the 250 rows were kept, not even the 200 before the bad one: the request is one
  // transaction.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars"), 3);

  // The failure leaves the storage able to write the next batch.
  Write(MakeBars("AAPL", 2), BarRow::kTable);
  // The three OLD rows plus the two new ones.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars"), 5);
}

TEST_P(EngineWritesTest, KindWithoutColumnsIsRefused) {
  struct NoColumns final : Persistable {
    const TableSchema& Schema() const override {
      // A schema with no columns and no key.
      static const TableSchema kSchema({}, {});
      return kSchema;
    }
    std::string TableName() const override { return "bare"; }
    void Values(ValueSink&) const override {}
  };
  std::vector<NoColumns> bare(1);
  auto written = storage_->WriteDataToTable(Bg(), RowSpan<NoColumns>(bare), "bare", {});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().Message(), "persistable bare has no columns");
}

// A table whose creation failed is not taken as ready: the next write tries again.
TEST_P(EngineWritesTest, FailedTableCreationIsTriedAgainByTheNextWrite) {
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
  // Both attempts report the create-table failure, so the second tried the creation again rather
  // than writing into a table taken as made.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto written = storage_->WriteDataToTable(Bg(), RowSpan<Broken>(rows), "broken", {});
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().Message().starts_with("create table broken: "))
        << written.error().Message();
  }
  // The failed creations leave no table behind.
  EXPECT_FALSE(Exists("broken"));
}

TEST_P(EngineWritesTest, ReadDataReturnsTheKindsColumnsFiltered) {
  std::vector<TickerRow> tickers(4);
  for (int i = 0; i < 4; ++i) {
    tickers[static_cast<std::size_t>(i)].id = i + 1;
    tickers[static_cast<std::size_t>(i)].ticker = "T" + std::to_string(i);
    // i % 2 makes ids 2 and 4 (T1 and T3) active.
    tickers[static_cast<std::size_t>(i)].active = i % 2;
  }
  Write(tickers, "tickers");

  // Active rows are T1 and T3; excluding T3 leaves only id 2.
  auto rows = storage_->ReadData(Bg(), TickerRow{}, "active = ? AND ticker <> ?", SqlArgs(1, "T3"));
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  // The row holds just the kind's three columns, the boolean read back as integer 1.
  EXPECT_EQ(rows->front(), (DataRow{{"id", std::int64_t{2}},
                                    {"ticker", std::string("T1")},
                                    {"active", std::int64_t{1}}}));
  // An empty filter reads every row.
  auto all = storage_->ReadData(Bg(), TickerRow{}, "");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 4u);

  // BarRow's table was never written in this test, so reading it fails with a message naming it.
  auto missing = storage_->ReadData(Bg(), BarRow{}, "");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Message().starts_with("read polygon_stock_bars: "))
      << missing.error().Message();
}

// Every value reads back as it was written: text byte for byte (COPY's escapes included),
// integers to the extremes, reals exactly (infinity too), booleans as 1 / 0, NaN as NULL.
TEST_P(EngineWritesTest, ValuesReadBackAsWritten) {
  // Tab, newline, carriage return, backslash-N (the text COPY takes for NULL), backslashes, both
  // quote kinds and non-ASCII letters, all of which must survive as plain text.
  const std::string awkward = "tab\there\nline\r\\N back\\slash \"quoted\" 'single' ünïcødé";
  // Longer than a piece of COPY data, with escapes across the pieces' borders.
  std::string big;
  while (big.size() < 600 * 1024) big += "\\\t0123456789abcdefghijklmnopqrstuvwxyz\n";
  auto sample = [](std::int64_t id, std::optional<std::string> label,
                   std::optional<std::int64_t> count, std::optional<double> ratio,
                   std::optional<bool> enabled) {
    SampleRow row;
    row.id = id;
    row.label = std::move(label);
    row.count = count;
    row.ratio = ratio;
    row.enabled = enabled;
    return row;
  };
  // Five rows: both integer extremes, an empty string against row 3's NULLs, "\." (COPY text's
  // end-of-data marker) with NaN, and the large text with infinity.
  Write(
      std::vector<SampleRow>{
          sample(1, awkward, std::numeric_limits<std::int64_t>::max(), 0.1, true),
          sample(2, "", std::numeric_limits<std::int64_t>::min(), -1.5e300, false),
          sample(3, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
          sample(4, "\\.", 0, std::numeric_limits<double>::quiet_NaN(), true),
          sample(5, big, 7, std::numeric_limits<double>::infinity(), false)},
      "samples");

  auto read = storage_->ReadData(Bg(), SampleRow{}, "id <> ?", SqlArgs(6));
  ASSERT_TRUE(read.ok()) << read.error().Message();
  ASSERT_EQ(read->size(), 5u);
  std::map<std::int64_t, DataRow> by_id;
  // Rows are indexed by id, since the read does not order them.
  for (const DataRow& row : *read) by_id[std::get<std::int64_t>(row.at("id"))] = row;
  // A default StoredValue is what a NULL column reads back as in these checks.
  const StoredValue null;
  EXPECT_EQ(by_id[1].at("label"), StoredValue(awkward));
  EXPECT_EQ(by_id[1].at("count"), StoredValue(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(by_id[1].at("ratio"), StoredValue(0.1));
  EXPECT_EQ(by_id[1].at("enabled"), StoredValue(std::int64_t{1}));
  // An empty string reads back as an empty string, not as NULL like row 3.
  EXPECT_EQ(by_id[2].at("label"), StoredValue(std::string()));
  EXPECT_EQ(by_id[2].at("count"), StoredValue(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(by_id[2].at("ratio"), StoredValue(-1.5e300));
  EXPECT_EQ(by_id[2].at("enabled"), StoredValue(std::int64_t{0}));
  for (const char* column : {"label", "count", "ratio", "enabled"})
    EXPECT_EQ(by_id[3].at(column), null) << column;
  EXPECT_EQ(by_id[4].at("label"), StoredValue(std::string("\\.")));
  // NaN is stored as NULL.
  EXPECT_EQ(by_id[4].at("ratio"), null);
  EXPECT_EQ(by_id[5].at("label"), StoredValue(big));
  EXPECT_EQ(by_id[5].at("ratio"), StoredValue(std::numeric_limits<double>::infinity()));

  // Booleans compare with bound booleans, and read back as 1 / 0 from any statement.
  auto enabled = storage_->ExecRows(
      Bg(), "SELECT id, enabled FROM samples WHERE enabled = ? ORDER BY id", SqlArgs(true));
  ASSERT_TRUE(enabled.ok()) << enabled.error().Message();
  ASSERT_EQ(enabled->size(), 2u);
  EXPECT_EQ(enabled->at(1).at("id"), StoredValue(std::int64_t{4}));
  EXPECT_EQ(enabled->at(1).at("enabled"), StoredValue(std::int64_t{1}));
  // Rows 2 and 5 are false, so the comparison is true and reads back as integer 1.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) > 1 FROM samples WHERE enabled = ?", SqlArgs(false)), 1);
}

TEST_P(EngineWritesTest, FetcherStatesRoundTrip) {
  // On a fresh storage the first read returns an empty map and creates _fetcher_state.
  auto empty = storage_->ReadAllFetcherStates(Bg());
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(Exists("_fetcher_state"));

  FetcherState first;
  first.SourceID = "stockbarspolygon";
  first.StateString = "s1";
  first.LastUpdated = 1'700'000'000'123;
  // second shares first's SourceID, so writing it afterwards replaces first's row.
  FetcherState second = first;
  second.StateString = "s2";
  second.DependencyHash = "d";
  second.RunningStateHash = "r";
  second.RunningDependencyHash = "rd";
  second.ForceFullRefresh = 1;
  second.Paused = 1;
  FetcherState other;
  other.SourceID = "tickerslistpolygon";
  // other sets only SourceID and leaves every other field at its default.
  Write(std::vector<FetcherState>{first, other}, "_fetcher_state");
  Write(std::vector<FetcherState>{second}, "_fetcher_state");

  // Reopen so the states come from the database rather than from anything the storage kept in
  // memory.
  Reopen();
  auto states = storage_->ReadAllFetcherStates(Bg());
  ASSERT_TRUE(states.ok()) << states.error().Message();
  ASSERT_EQ(states->size(), 2u);
  // The map is keyed by SourceID; second's values replaced every column of first.
  EXPECT_EQ(states->at("stockbarspolygon"), second);
  EXPECT_EQ(states->at("tickerslistpolygon"), other);
}

TEST_P(EngineWritesTest, FetcherStateToleratesNullColumns) {
  ASSERT_TRUE(storage_->ReadAllFetcherStates(Bg()).ok());
  // A row with only source_id, so every other column is NULL.
  Exec("INSERT INTO _fetcher_state (source_id) VALUES ('x')");
  auto states = storage_->ReadAllFetcherStates(Bg());
  ASSERT_TRUE(states.ok()) << states.error().Message();
  // NULL columns read as an empty string and as 0.
  EXPECT_EQ(states->at("x").StateString, "");
  EXPECT_EQ(states->at("x").LastUpdated, 0);
  EXPECT_EQ(states->at("x").Paused, 0);
}

// A week still in progress arrives dated by its latest day; the completed week replaces it under
// a later timestamp, so that each week keeps one row.
TEST_P(EngineWritesTest, PeriodRowsKeepOneRowPerPeriod) {
  auto bar = [](const std::string& ticker, std::int64_t ts, double close) {
    WeekBarRow row;
    row.ticker = ticker;
    row.timestamp_ms = ts;
    row.close = close;
    return row;
  };
  // AAPL at 7000 lies in week [7000, 14000); AAPL and MSFT at 15000 share week [14000, 21000) but
  // differ in ticker, so all three rows stand.
  Write(std::vector<WeekBarRow>{bar("AAPL", 7000, 1), bar("AAPL", 14000 + 1000, 2),
                                bar("MSFT", 14000 + 1000, 3)},
        "weekly_bars");
  // The same week completed, and the same partial row again: either way one row per week.
  Write(std::vector<WeekBarRow>{bar("AAPL", 14000 + 4000, 4)}, "weekly_bars");
  // The row at 18000 with close 4 replaced AAPL's row at 15000 (same week, later timestamp); this
  // one has the same key as it, so it only updates close to 5.
  Write(std::vector<WeekBarRow>{bar("AAPL", 14000 + 4000, 5)}, "weekly_bars");

  auto rows = storage_->ExecRows(
      Bg(), "SELECT ticker, timestamp_ms, close FROM weekly_bars ORDER BY ticker, timestamp_ms",
      {});
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  std::vector<std::string> seen;
  for (const DataRow& row : *rows) {
    seen.push_back(std::get<std::string>(row.at("ticker")) + "@" +
                   std::to_string(std::get<std::int64_t>(row.at("timestamp_ms"))) + "=" +
                   std::to_string(static_cast<int>(std::get<double>(row.at("close")))));
  }
  // 7000 is untouched, AAPL's 15000 row is gone in favour of 18000 with the last close, and MSFT
  // is unaffected.
  EXPECT_EQ(seen, (std::vector<std::string>{"AAPL@7000=1", "AAPL@18000=5", "MSFT@15000=3"}));
}

}  // namespace
}  // namespace qv::storage
