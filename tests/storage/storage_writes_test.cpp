/*
 * Tests how batched upserts are split into statements: the placeholder text, the at most two
 * statement shapes a batch prepares, the one-row statements of a kind too wide for a group of
 * rows, and the failure of a kind whose columns are all key. A prepare observer on the pool
 * records each INSERT as it is prepared, and the helper counts the row groups in its text.
 */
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
  // One row's placeholder group, such as "(?,?)" for two columns; each match in an INSERT's text
  // is one row.
  const std::string group = "(" + buildPlaceholderBlock(columns, 1).substr(1);
  detail::StorageInternals::pool(storage).SetPrepareObserver([&](std::string_view sql) {
    if (!sql.starts_with("INSERT INTO")) return;
    int rows = 0;
    // Searching on from one past each match counts the groups of a statement one by one.
    for (std::size_t at = sql.find(group); at != std::string_view::npos;
         at = sql.find(group, at + 1))
      ++rows;
    shapes.push_back(rows);
  });
  fn();
  // Removes the observer before shapes goes out of scope, since the observer holds a reference to
  // it.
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
  // With 1001 columns each statement holds one row, and a single shape serves all three rows.
  std::vector<int> shapes = PreparedUpsertShapes(*storage_, 1001, [&] { Write(rows, "wide"); });
  EXPECT_EQ(shapes, std::vector<int>{1});
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM wide"), 3);
  EXPECT_EQ(QueryInt("SELECT c999 FROM wide WHERE id = 3"), 3999);
}

TEST_F(StorageTest, KindWhoseColumnsAreAllKeyCannotBeWritten) {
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
  // The error is the statement preparation's own message, passed through unchanged.
  auto written = storage_->WriteDataToTable(Bg(), RowSpan<AllKeys>(keys), "keys", {});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().Message(), "incomplete input");
}

}  // namespace
}  // namespace qv::storage
