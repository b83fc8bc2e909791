/*
 * Covers index reconciliation on the SQLite storage: how index names are formed, when
 * EnsureIndexesMatch takes the table's write gate and calls its start and end callbacks, how names
 * already in the file count as settled, and what indexExists reports. The fixture seeds
 * polygon_stock_bars with three bars and a hand-made index, and reaches into the storage's pool,
 * gate and indexExists through detail::StorageInternals. Reconcile runs ensureIndexesMatchWith
 * inside a write transaction that it begins and commits itself, while EnsureCounting goes through
 * the public call and counts its callbacks.
 */
#include "storage/indexes.h"

#include "storage/sqlite/sqlite_indexes.h"
#include "storage/sqlite/sqlite_storage_internal.h"
#include "storage/sqlite/transaction.h"
#include "storage/storage.h"
#include "support/log_capture.h"
#include "test_rows.h"

namespace qv::storage {
namespace {

using testrows::BarRow;
using testrows::Bg;
using testrows::MakeBars;
using testrows::StorageTest;

class IndexesTest : public StorageTest {
 protected:
  // by_hand is in no index list, and every reconciliation here leaves it on the table.
  void SetUp() override {
    StorageTest::SetUp();
    Write(MakeBars("A", 3), BarRow::kTable);
    Exec("CREATE INDEX by_hand ON polygon_stock_bars (volume)");
  }

  // Reconciles inside a transaction of our own, as the writer and the table lifecycle do.
  base::Result<void> Reconcile(const IndexList& indexes) {
    // If Begin fails its error is returned before any reconciling; a failed reconciliation returns
    // early and never commits.
    auto tx = Transaction::Begin(detail::StorageInternals::pool(*storage_), Bg(),
                                 Transaction::Mode::kWrite);
    if (!tx.ok()) return tx.error();
    QV_RETURN_IF_ERROR(ensureIndexesMatchWith(Bg(), (*tx)->conn(), BarRow::kTable, indexes));
    return (*tx)->Commit();
  }

  base::Result<void> EnsureCounting(const IndexList& indexes, int& starts, int& ends) {
    // starts and ends count the two callbacks, which fire once per reconciliation that changes
    // something.
    return storage_->EnsureIndexesMatch(
        Bg(), BarRow::kTable, indexes, [&] { ++starts; }, [&] { ++ends; });
  }
};

TEST(IndexName, JoinsTableAndColumns) {
  EXPECT_EQ(IndexName("polygon_stock_bars", {"ticker", "timestamp_ms"}),
            "idx_polygon_stock_bars_ticker_timestamp_ms");
}

// The callbacks and the reconciliation itself are in engine_indexes_test.cpp.
TEST_F(IndexesTest, NothingToChangeTakesNoGate) {
  int starts = 0, ends = 0;
  // This returns even while a write holds the gate exclusively on this very thread.
  base::WriterLock held(detail::StorageInternals::gate(*storage_, BarRow::kTable));
  // An empty list asks for nothing, and by_hand is left as it is, so neither callback fires.
  ASSERT_TRUE(EnsureCounting({}, starts, ends).ok());
  EXPECT_EQ(starts + ends, 0);
}

// SQLite compares index names without regard to ASCII case and keeps them unique across the
// whole file. A name it already has (in any case, or on another table) must count as settled, or
// every reconciliation would take the gate, notify and "create" an index that never appears.
TEST_F(IndexesTest, ReconciliationSettlesOnNamesAsSQLiteComparesThem) {
  struct Case {
    std::string name;
    std::string setup;
    IndexList indexes;
    int first_changes;  // reconciliations that change something, of the first EnsureIndexesMatch
    std::vector<std::string> on_table;
    std::string warning;
  };
  // In the first case the two spellings make one name, so one index is created under the later
  // spelling; in the last, the name is held on another table, so nothing is created and only a
  // warning is logged.
  const Case cases[] = {
      {"names differing only in case, one list",
       "",
       {{"ticker"}, {"TICKER"}},
       1,
       {"by_hand", "idx_polygon_stock_bars_TICKER"},
       ""},
      {"existing index differs in case from the list",
       "CREATE INDEX idx_polygon_stock_bars_TICKER ON polygon_stock_bars (ticker)",
       {{"ticker"}},
       0,
       {"by_hand", "idx_polygon_stock_bars_TICKER"},
       ""},
      {"table name differs in case in the index name",
       "CREATE INDEX idx_POLYGON_stock_bars_ticker ON polygon_stock_bars (ticker)",
       {{"ticker"}},
       0,
       {"by_hand", "idx_POLYGON_stock_bars_ticker"},
       ""},
      {"name taken by an index on another table",
       "CREATE TABLE polygon_stock (bars_ticker TEXT, timestamp_ms INTEGER); CREATE INDEX "
       "idx_polygon_stock_bars_ticker_timestamp_ms ON polygon_stock (bars_ticker, timestamp_ms)",
       {{"ticker", "timestamp_ms"}},
       0,
       {"by_hand"},
       "[IDX] index name idx_polygon_stock_bars_ticker_timestamp_ms is taken by an index on table "
       "polygon_stock; not created"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh storage and a rebuilt table, so no earlier case's indexes or
    // readiness carry over.
    Reopen();
    Exec("DROP TABLE IF EXISTS polygon_stock_bars; DROP TABLE IF EXISTS polygon_stock");
    Write(MakeBars("A", 3), BarRow::kTable);
    Exec("CREATE INDEX by_hand ON polygon_stock_bars (volume)");
    if (!c.setup.empty()) Exec(c.setup);

    qv::testing::LogCapture capture;
    int starts = 0, ends = 0;
    ASSERT_TRUE(EnsureCounting(c.indexes, starts, ends).ok());
    EXPECT_EQ(starts, c.first_changes);
    // A second pass over the same list must add no starts, and every start must have its end.
    ASSERT_TRUE(EnsureCounting(c.indexes, starts, ends).ok());
    EXPECT_EQ(starts, c.first_changes) << "the second reconciliation changes nothing";
    EXPECT_EQ(ends, starts);
    // The transaction path must leave the table with exactly the expected indexes.
    ASSERT_TRUE(Reconcile(c.indexes).ok());
    EXPECT_EQ(IndexesOn(BarRow::kTable), c.on_table);
    if (!c.warning.empty()) {
      EXPECT_TRUE(capture.Contains(c.warning)) << capture.Text();
    }
  }
}

TEST_F(IndexesTest, IndexExistsOnlyForIndexesOfThatTable) {
  ASSERT_TRUE(Reconcile({{"ticker"}}).ok());
  Exec("CREATE TABLE polygon_stock (bars_ticker TEXT)");
  Exec("CREATE INDEX idx_polygon_stock_bars_ticker_x ON polygon_stock (bars_ticker)");
  // Both the table and the index are matched as SQLite compares names, ignoring ASCII case.
  EXPECT_TRUE(detail::StorageInternals::indexExists(*storage_, Bg(), BarRow::kTable,
                                                    "idx_polygon_stock_bars_ticker"));
  EXPECT_TRUE(detail::StorageInternals::indexExists(*storage_, Bg(), "POLYGON_STOCK_BARS",
                                                    "IDX_polygon_stock_bars_TICKER"))
      << "names compare as SQLite compares them";
  // This index's name starts with the table's prefix, but it belongs to polygon_stock, so it does
  // not count.
  EXPECT_FALSE(detail::StorageInternals::indexExists(*storage_, Bg(), BarRow::kTable,
                                                     "idx_polygon_stock_bars_ticker_x"));
  // The table's own name is not an index.
  EXPECT_FALSE(
      detail::StorageInternals::indexExists(*storage_, Bg(), BarRow::kTable, BarRow::kTable));
  EXPECT_FALSE(detail::StorageInternals::indexExists(*storage_, Bg(), BarRow::kTable, "absent"));
}

}  // namespace
}  // namespace qv::storage
