#include "storage/postgres/pg_copy_batch.h"

#include <optional>
#include <string>
#include <vector>

#include "series_row.h"

namespace qv::storage {
namespace {

using testrows::Row;
using testrows::SeriesRow;

// Every piece the producer hands over, joined.
std::string data(const PgCopyBatch& batch) {
  const PgConnection::CopyProducer producer = batch.Producer();
  std::string all;
  for (bool more = true; more;) {
    std::string piece;
    base::Result<bool> produced = producer(piece);
    EXPECT_TRUE(produced.ok()) << produced.error().Message();
    if (!produced.ok()) break;
    more = *produced;
    all += piece;
  }
  return all;
}

SeriesRow withTextTime(SeriesRow row, std::string ts) {
  row.ts = std::move(ts);
  return row;
}

TEST(PgCopyBatchTest, PlansTheKeyRangeTheFormatAndTheRowsKept) {
  struct Case {
    const char* name;
    std::vector<SeriesRow> rows;
    std::optional<PgKeyRange> range;
    bool binary;
    std::int64_t kept;
  };
  const std::vector<Case> cases{
      {"one series in order",
       {Row("A", 1, 1), Row("A", 2, 2), Row("A", 5, 5)},
       PgKeyRange{{"A"}, 1, 5},
       true,
       3},
      {"one series out of order, a key twice",
       {Row("A", 7, 1), Row("A", 2, 2), Row("A", 7, 3)},
       PgKeyRange{{"A"}, 2, 7},
       true,
       2},
      {"two series", {Row("A", 1, 1), Row("B", 1, 1)}, std::nullopt, true, 2},
      {"a time given as text",
       {Row("A", 1, 1), withTextTime(Row("A", 2, 2), "3")},
       std::nullopt,
       false,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<PgCopyBatch> batch = PgCopyBatch::Plan(RowSpan<SeriesRow>(c.rows), "series");
    ASSERT_TRUE(batch.ok()) << batch.error().Message();
    EXPECT_EQ(batch->Binary(), c.binary);
    EXPECT_EQ(batch->Rows(), c.kept);
    ASSERT_EQ(batch->KeyRange().has_value(), c.range.has_value());
    if (c.range) {
      EXPECT_EQ(batch->KeyRange()->leading, c.range->leading);
      EXPECT_EQ(batch->KeyRange()->low, c.range->low);
      EXPECT_EQ(batch->KeyRange()->high, c.range->high);
    }
  }
}

TEST(PgCopyBatchTest, TextDataKeepsTheLastRowOfEachKeyInBatchOrder) {
  // The text for the time makes the batch go in the text format, which shows the rows.
  std::vector<SeriesRow> rows{withTextTime(Row("A", 0, 1), "2"), withTextTime(Row("A", 0, 2), "1"),
                              withTextTime(Row("A", 0, 3), "2")};
  base::Result<PgCopyBatch> batch = PgCopyBatch::Plan(RowSpan<SeriesRow>(rows), "series");
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(batch->CopySql("t"), R"(COPY "t" ("ticker","ts","price","flag","note") FROM STDIN)");
  EXPECT_EQ(data(*batch), "A\t1\t2\t0\t\\N\nA\t2\t3\t0\t\\N\n");
  // Asked again, the producer starts over.
  EXPECT_EQ(data(*batch), "A\t1\t2\t0\t\\N\nA\t2\t3\t0\t\\N\n");
}

TEST(PgCopyBatchTest, BinaryDataSpansPiecesWithOneHeaderAndOneTrailer) {
  std::vector<SeriesRow> rows;
  for (int i = 0; i < 20'000; ++i) rows.push_back(Row("TICKER", i, i * 0.5));
  base::Result<PgCopyBatch> batch = PgCopyBatch::Plan(RowSpan<SeriesRow>(rows), "series");
  ASSERT_TRUE(batch.ok());
  ASSERT_TRUE(batch->Binary());
  EXPECT_EQ(batch->CopySql("t"),
            R"(COPY "t" ("ticker","ts","price","flag","note") FROM STDIN (FORMAT binary))");
  const std::string all = data(*batch);
  // 19 bytes of header; per row a 2-byte field count, then each field's 4-byte length and its
  // bytes: the ticker's 6, 8 for the time and the price, 1 for the flag, none for the NULL note;
  // a 2-byte trailer.
  EXPECT_EQ(all.size(), 19u + 20'000u * (2 + (4 + 6) + 2 * (4 + 8) + (4 + 1) + 4) + 2);
  EXPECT_EQ(all.substr(0, 11), std::string("PGCOPY\n\377\r\n\0", 11));
  EXPECT_EQ(all.substr(all.size() - 2), "\377\377");
}

TEST(PgCopyBatchTest, RowsThatDoNotMatchTheirColumnsFailThePlan) {
  struct ShortRow final : Persistable {
    const TableSchema& Schema() const override { return SeriesRow{}.Schema(); }
    std::string TableName() const override { return "series"; }
    void Values(ValueSink& out) const override { out.AddAll("A", 1); }
  };
  const std::vector<ShortRow> rows(2);
  base::Result<PgCopyBatch> batch = PgCopyBatch::Plan(RowSpan<ShortRow>(rows), "series");
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().Message(), "series: row 0 yielded 2 values for 5 columns");
}

}  // namespace
}  // namespace qv::storage
