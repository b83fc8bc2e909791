// Whole-table operations through the Storage interface, on each engine: staging tables and
// swaps, resets, purges, vacuum, estimates and sizes.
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

// Each inner list becomes one index named idx_, then the table, then its columns joined by
// underscores, so {"ticker", "timestamp_ms"} yields idx_polygon_stock_bars_ticker_timestamp_ms, as
// kLifecycleIndexNames expects.
const IndexList kLifecycleIndexes{{"ticker"}, {"ticker", "timestamp_ms"}};
// The names IndexesOn must report after a swap or reset with kLifecycleIndexes, in the order it
// reports them, since the vectors are compared whole.
const std::vector<std::string> kLifecycleIndexNames{"idx_polygon_stock_bars_ticker",
                                                    "idx_polygon_stock_bars_ticker_timestamp_ms"};
// The staging name used by both FillStaging and Swap, so a test that calls them in turn always
// stages and promotes the same table.
constexpr const char* kStaging = "polygon_stock_bars_staging";

class EngineTablesTest : public EngineTest {
 protected:
  // A prepared staging table holding `rows` bars of "NEW".
  void FillStaging(int rows) {
    // PrepareStagingTable gives the staging table BarRow's schema and key, creating it or emptying
    // it; an ASSERT here leaves only this helper, so the calling test goes on after a failure.
    auto prepared = storage_->PrepareStagingTable(Bg(), BarRow{}, kStaging);
    ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
    Write(MakeBars("NEW", rows), kStaging);
  }
  void Swap() {
    // Replaces the live bars table with the staging table and builds kLifecycleIndexes on it; the
    // tests below expect neither the staging name nor a polygon_stock_bars_old table to remain.
    auto swapped = storage_->SwapTables(Bg(), BarRow::kTable, kStaging, kLifecycleIndexes);
    ASSERT_TRUE(swapped.ok()) << swapped.error().Message();
  }
  void WriteState(const std::string& source_id) {
    // Reading the states first makes the storage create _fetcher_state, so the write below lands
    // in an existing table.
    ASSERT_TRUE(storage_->ReadAllFetcherStates(Bg()).ok());
    FetcherState state;
    state.SourceID = source_id;
    // A fixed timestamp; the purge tests only look at SourceID.
    state.LastUpdated = 1'700'000'000'000;
    Write(std::vector<FetcherState>{state}, "_fetcher_state");
  }
};
// Runs every TEST_P below once per engine; ByEngine then picks the expected value for the engine
// under test, SQLite's first and PostgreSQL's second.
QV_INSTANTIATE_FOR_ENGINES(EngineTablesTest);

TEST_P(EngineTablesTest, TableExistsCountsOnlyTables) {
  // One object of each kind, so Exists is checked against a table, an index and a view, plus a
  // name that matches nothing.
  Exec(
      "CREATE TABLE t (a INTEGER); CREATE INDEX only_index ON t(a); CREATE VIEW only_view AS "
      "SELECT a FROM t;");
  EXPECT_TRUE(Exists("t"));
  EXPECT_FALSE(Exists("only_index"));
  EXPECT_FALSE(Exists("only_view"));
  EXPECT_FALSE(Exists("absent"));
}

TEST_P(EngineTablesTest, CloseRefusesFurtherWork) {
  // After Close, every call fails instead of reopening; the message is the exact text TableExists
  // returns.
  storage_->Close();
  auto exists = storage_->TableExists(Bg(), "t");
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.error().Message(), "could not query for table existence: database is closed");
  EXPECT_FALSE(storage_->Exec(Bg(), "SELECT 1").ok());
}

TEST_P(EngineTablesTest, PrepareStagingTableCreatesItOrEmptiesIt) {
  // The first call creates the staging table; the second must drop those three rows, leaving only
  // the two it writes.
  FillStaging(3);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars_staging"), 3);
  FillStaging(2);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars_staging"), 2);
  // The staging table has the kind's key: writes to it upsert.
  Write(MakeBars("NEW", 2, 1000, 9.0), kStaging);
  // Both new rows hit the keys of the two already there, so the count stays two and both carry
  // close 9.0.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars_staging WHERE close = 9.0"), 2);
  // Preparing a staging table never creates the live table.
  EXPECT_FALSE(Exists(BarRow::kTable));
}

// Names are taken as written, capitals included, by every operation.
TEST_P(EngineTablesTest, TableNamesKeepTheirCase) {
  // A mixed-case name; raw SQL has to quote it, because PostgreSQL folds unquoted identifiers to
  // lower case.
  const std::string staging = "Polygon_Stock_Bars_Staging";
  ASSERT_TRUE(storage_->PrepareStagingTable(Bg(), BarRow{}, staging).ok());
  EXPECT_TRUE(Exists(staging));
  Write(MakeBars("NEW", 2), staging);
  // The second identical write still leaves two rows: the key holds under the mixed-case name too.
  Write(MakeBars("NEW", 2), staging);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM \"Polygon_Stock_Bars_Staging\""), 2);
  ASSERT_TRUE(storage_->SwapTables(Bg(), BarRow::kTable, staging, kLifecycleIndexes).ok());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars"), 2);
  // The swap consumed the staging table under its exact name.
  EXPECT_FALSE(Exists(staging));
}

TEST_P(EngineTablesTest, SwapOnFirstRunPromotesStaging) {
  // No live table exists yet, so this swap takes the first-run path, whose SQLite error reads
  // "promote" rather than "rename" (see SwapWithoutStagingChangesNothing).
  FillStaging(3);
  Swap();
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars WHERE ticker = 'NEW'"), 3);
  EXPECT_FALSE(Exists(kStaging));
  EXPECT_FALSE(Exists("polygon_stock_bars_old"));
  EXPECT_EQ(IndexesOn(BarRow::kTable), kLifecycleIndexNames);
}

// Every run of a snapshot fetcher swaps: the promoted table must make way for the next staging
// table with all it carries (its key constraint too), and keep upserting by its key.
TEST_P(EngineTablesTest, SwapReplacesTheLiveTableRunAfterRun) {
  // The live table starts with five OLD rows; each run promotes `run` NEW rows, so counts of 1, 2
  // and 3 show the previous contents are gone entirely.
  Write(MakeBars("OLD", 5), BarRow::kTable, kLifecycleIndexes);
  for (int run = 1; run <= 3; ++run) {
    // Labels any failure with the run number.
    SCOPED_TRACE(run);
    FillStaging(run);
    Swap();
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars"), run);
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars WHERE ticker = 'NEW'"), run);
    EXPECT_FALSE(Exists(kStaging));
    EXPECT_FALSE(Exists("polygon_stock_bars_old"));
    EXPECT_EQ(IndexesOn(BarRow::kTable), kLifecycleIndexNames);
    // Rewriting the same keys with close 7.0 must update in place; a count of 7.0 rows equal to
    // `run` shows the promoted table kept its key.
    Write(MakeBars("NEW", run, 1000, 7.0), BarRow::kTable);
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars WHERE close = 7.0"), run);
  }
}

TEST_P(EngineTablesTest, SwapWithoutStagingChangesNothing) {
  // Neither a live nor a staging table exists yet.
  auto first_run = storage_->SwapTables(Bg(), BarRow::kTable, kStaging, kLifecycleIndexes);
  ASSERT_FALSE(first_run.ok());
  // SQLite's message differs with and without a live table (promote versus rename), while
  // PostgreSQL reports the same failed rename both times.
  EXPECT_EQ(first_run.error().Message(),
            ByEngine<std::string>("promote staging→live: no such table: polygon_stock_bars_staging",
                                  "swap polygon_stock_bars: rename staging: relation "
                                  "\"polygon_stock_bars_staging\" does not exist"));
  EXPECT_FALSE(Exists(BarRow::kTable));

  // Now a live table exists: the failed swap must leave its five rows and both indexes untouched
  // and create no _old table.
  Write(MakeBars("OLD", 5), BarRow::kTable, kLifecycleIndexes);
  auto later = storage_->SwapTables(Bg(), BarRow::kTable, kStaging, kLifecycleIndexes);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().Message(),
            ByEngine<std::string>("rename staging→live: no such table: polygon_stock_bars_staging",
                                  "swap polygon_stock_bars: rename staging: relation "
                                  "\"polygon_stock_bars_staging\" does not exist"));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars"), 5);
  EXPECT_EQ(IndexesOn(BarRow::kTable), kLifecycleIndexNames);
  EXPECT_FALSE(Exists("polygon_stock_bars_old"));
}

TEST_P(EngineTablesTest, ResetEmptiesTheTableAndKeepsItsIndexes) {
  Write(MakeBars("OLD", 5), BarRow::kTable, kLifecycleIndexes);
  // SQLite replaces the table, so a hand-made index goes with the old one; PostgreSQL empties the
  // table it keeps (partitions, grants and hand-made indexes stay). A table whose name merely
  // extends this one keeps the indexes that share the name prefix.
  Exec("CREATE INDEX by_hand ON polygon_stock_bars (volume)");
  Exec("CREATE TABLE polygon_stock_bars_x (ticker TEXT)");
  // This index name starts with idx_polygon_stock_bars_, the prefix of the reset table's own index
  // names, yet belongs to another table.
  Exec("CREATE INDEX idx_polygon_stock_bars_x_ticker ON polygon_stock_bars_x (ticker)");

  ASSERT_TRUE(storage_->ResetTable(Bg(), BarRow{}, kLifecycleIndexes).ok());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars"), 0);
  // PostgreSQL keeps by_hand as well; it goes first to match the order IndexesOn reports.
  std::vector<std::string> kept_by_postgres = kLifecycleIndexNames;
  kept_by_postgres.insert(kept_by_postgres.begin(), "by_hand");
  EXPECT_EQ(IndexesOn(BarRow::kTable), ByEngine(kLifecycleIndexNames, kept_by_postgres));
  EXPECT_EQ(IndexesOn("polygon_stock_bars_x"),
            std::vector<std::string>{"idx_polygon_stock_bars_x_ticker"});
  EXPECT_FALSE(Exists("polygon_stock_bars_old"));

  // Twice in a row, and the reset table takes writes by its key.
  ASSERT_TRUE(storage_->ResetTable(Bg(), BarRow{}, kLifecycleIndexes).ok());
  Write(MakeBars("NEW", 2), BarRow::kTable);
  // Writing the same two bars twice leaves two rows, so the reset table has its key.
  Write(MakeBars("NEW", 2), BarRow::kTable);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars"), 2);
}

TEST_P(EngineTablesTest, ResetOfAMissingTableCreatesIt) {
  // With a single index list, the created table gets exactly that one index.
  ASSERT_TRUE(storage_->ResetTable(Bg(), BarRow{}, {{"ticker"}}).ok());
  EXPECT_TRUE(Exists(BarRow::kTable));
  EXPECT_EQ(IndexesOn(BarRow::kTable), std::vector<std::string>{"idx_polygon_stock_bars_ticker"});
}

TEST_P(EngineTablesTest, FailedResetKeepsTheTable) {
  Write(MakeBars("OLD", 5), BarRow::kTable, kLifecycleIndexes);
  // The index names a column BarRow lacks, so creating it fails partway through the reset.
  auto reset = storage_->ResetTable(Bg(), BarRow{}, {{"no_such_column"}});
  ASSERT_FALSE(reset.ok());
  // The message names the table, the step and the index; the engine's own text follows, so only
  // the prefix is checked.
  EXPECT_TRUE(
      reset.error().Message().starts_with("reset polygon_stock_bars: ensure indexes: create index "
                                          "idx_polygon_stock_bars_no_such_column: "))
      << reset.error().Message();
  // The failed reset is undone as a whole: the five rows and both original indexes remain.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars"), 5);
  EXPECT_EQ(IndexesOn(BarRow::kTable), kLifecycleIndexNames);

  // The table is no longer taken as ready: the next write brings its indexes in line.
  Write(MakeBars("NEW", 1), BarRow::kTable, {{"ticker"}});
  EXPECT_EQ(IndexesOn(BarRow::kTable), std::vector<std::string>{"idx_polygon_stock_bars_ticker"});
}

TEST_P(EngineTablesTest, PurgeDropsTablesAndTheStateRow) {
  // Two state rows, so the purge is seen to delete only the row of the source it is given.
  WriteState("stockbarspolygon");
  WriteState("other");
  Write(MakeBars("OLD", 5), BarRow::kTable, kLifecycleIndexes);
  // A staging table too: the purge drops it although it is given only the live table's name.
  FillStaging(1);

  ASSERT_TRUE(storage_->PurgeFetcherArtifacts(Bg(), BarRow::kTable, "stockbarspolygon").ok());
  EXPECT_FALSE(Exists(BarRow::kTable));
  EXPECT_FALSE(Exists(kStaging));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM _fetcher_state"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM _fetcher_state WHERE source_id = 'other'"), 1);

  // Nothing left to drop: still a success. The next write creates the table again.
  ASSERT_TRUE(storage_->PurgeFetcherArtifacts(Bg(), BarRow::kTable, "stockbarspolygon").ok());
  Write(MakeBars("NEW", 1), BarRow::kTable);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars"), 1);
}

// A state row left without its table would tell the fetcher, once configured again, that the
// table is filled: the two go together or not at all.
TEST_P(EngineTablesTest, PurgeDropsTheTableOnlyWithItsStateRow) {
  WriteState("stockbarspolygon");
  Write(MakeBars("OLD", 5), BarRow::kTable, kLifecycleIndexes);
  // A trigger that makes any delete from _fetcher_state fail, written in each engine's syntax.
  Exec(ByEngine<std::string>(
      "CREATE TRIGGER keep_state BEFORE DELETE ON _fetcher_state BEGIN SELECT RAISE(ABORT, 'state "
      "rows are kept'); END",
      "CREATE FUNCTION keep_state() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
      "'state rows are kept'; END $$; CREATE TRIGGER keep_state BEFORE DELETE ON _fetcher_state "
      "FOR EACH ROW EXECUTE FUNCTION keep_state()"));

  // The state row's delete fails, so the table drop done in the same purge must not last either.
  auto purged = storage_->PurgeFetcherArtifacts(Bg(), BarRow::kTable, "stockbarspolygon");
  ASSERT_FALSE(purged.ok());
  EXPECT_TRUE(purged.error().Message().starts_with("delete state stockbarspolygon: "))
      << purged.error().Message();
  EXPECT_THAT(purged.error().Message(), HasSubstr("state rows are kept"));
  // Both the five rows and the state row survive the failed purge.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars"), 5);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM _fetcher_state"), 1);

  // With the trigger gone the same purge succeeds and removes the table and its state row
  // together.
  Exec(ByEngine<std::string>("DROP TRIGGER keep_state",
                             "DROP TRIGGER keep_state ON _fetcher_state"));
  ASSERT_TRUE(storage_->PurgeFetcherArtifacts(Bg(), BarRow::kTable, "stockbarspolygon").ok());
  EXPECT_FALSE(Exists(BarRow::kTable));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM _fetcher_state"), 0);
}

TEST_P(EngineTablesTest, VacuumLeavesAWorkingStorage) {
  // Five hundred rows written and then deleted, so the vacuum has freed space to reclaim.
  Write(MakeBars("A", 500), BarRow::kTable);
  Exec("DELETE FROM polygon_stock_bars");
  auto elapsed = storage_->Vacuum(Bg());
  ASSERT_TRUE(elapsed.ok()) << elapsed.error().Message();
  // Vacuum returns how long it took, which must be more than zero.
  EXPECT_GT(elapsed->count(), 0);
  // The storage still takes writes after a vacuum.
  Write(MakeBars("B", 2), BarRow::kTable);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM polygon_stock_bars"), 2);
}

TEST_P(EngineTablesTest, RowCountEstimateAfterWritesAndVacuum) {
  Write(MakeBars("A", 4), BarRow::kTable);
  Write(MakeBars("B", 3), BarRow::kTable);
  // Same four keys as the first write, so the table holds 4 + 3 = 7 distinct rows.
  Write(MakeBars("A", 4), BarRow::kTable);  // updates, no new rows
  ASSERT_TRUE(storage_->Vacuum(Bg()).ok());
  // Read after Vacuum; with 7 distinct keys the estimate must be exactly 7, and its source is
  // printed when it is not.
  const RowCountEstimate estimate = storage_->ApproximateRowCountStateless(Bg(), BarRow::kTable);
  EXPECT_EQ(estimate.count, 7) << estimate.source;
  EXPECT_NE(estimate.source, "unknown");

  // A missing table gives count -1 and source "unknown" instead of an error, since this call
  // returns a plain value.
  const RowCountEstimate absent = storage_->ApproximateRowCountStateless(Bg(), "absent");
  EXPECT_EQ(absent.count, -1);
  EXPECT_EQ(absent.source, "unknown");
}

TEST_P(EngineTablesTest, DatabaseSizeCountsTheWrittenRows) {
  Write(MakeBars("A", 500), BarRow::kTable);
  ASSERT_TRUE(storage_->Vacuum(Bg()).ok());  // SQLite: moves the rows into the main file
  auto size = storage_->GetDatabaseSize();
  ASSERT_TRUE(size.ok()) << size.error().Message();
  // Five hundred rows at 16 bytes each set a floor of 8000 bytes.
  EXPECT_GT(*size, 500 * 16) << "at least 16 bytes per row";
}

}  // namespace
}  // namespace qv::storage
