/*
 * Tests the binary COPY encoding of single values: which pairs of value and column type binary
 * COPY accepts, and the exact bytes written for an accepted one. A pair that CopyBinaryTakes
 * refuses must also make AppendCopyBinaryField return false and append nothing.
 */
#include "storage/postgres/pg_values.h"

#include <cmath>
#include <string>
#include <vector>

namespace qv::storage {
namespace {

TEST(PgValuesTest, BinaryCopyTakesOnlyValuesItsColumnTypeReadsAsTheTextFormatWould) {
  struct Case {
    SqlValue value;
    ColumnType type;
    bool taken;
  };
  // Integers go into integer and real columns but doubles and strings do not go into integer ones;
  // a boolean takes 1 but not 2; a double goes into a text column; NULL and NaN are accepted.
  const std::vector<Case> cases{
      {std::int64_t{3}, ColumnType::kInteger, true},
      {3.0, ColumnType::kInteger, false},
      {std::string("3"), ColumnType::kInteger, false},
      {std::int64_t{3}, ColumnType::kReal, true},
      {std::string_view("3"), ColumnType::kReal, false},
      {std::int64_t{1}, ColumnType::kBoolean, true},
      {std::int64_t{2}, ColumnType::kBoolean, false},
      {0.5, ColumnType::kText, true},
      {std::int64_t{7}, ColumnType::kDate, true},
      {SqlValue(), ColumnType::kInteger, true},
      {std::nan(""), ColumnType::kReal, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "value kind " << c.value.index() << ", type " << static_cast<int>(c.type));
    EXPECT_EQ(CopyBinaryTakes(c.value, c.type), c.taken);
    std::string out;
    EXPECT_EQ(AppendCopyBinaryField(out, c.value, c.type), c.taken);
    // The output stays empty exactly when the pair is refused.
    EXPECT_EQ(out.empty(), !c.taken);
  }
}

TEST(PgValuesTest, BinaryCopyFieldsAreLengthThenBigEndianBytes) {
  struct Case {
    SqlValue value;
    ColumnType type;
    std::string bytes;
  };
  // Each expected string is a whole field; a double for a text column is sent as its text "2.5".
  const std::vector<Case> cases{
      {std::int64_t{-2}, ColumnType::kInteger,
       std::string("\0\0\0\x08\xff\xff\xff\xff\xff\xff\xff\xfe", 12)},
      {std::int64_t{1}, ColumnType::kReal, std::string("\0\0\0\x08\x3f\xf0\0\0\0\0\0\0", 12)},
      {std::int64_t{1}, ColumnType::kBoolean, std::string("\0\0\0\x01\x01", 5)},
      {2.5, ColumnType::kText,
       std::string("\0\0\0\x03"
                   "2.5",
                   7)},
      {SqlValue(), ColumnType::kText, std::string("\xff\xff\xff\xff", 4)},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendCopyBinaryField(out, c.value, c.type));
    EXPECT_EQ(out, c.bytes) << "value kind " << c.value.index();
  }
}

}  // namespace
}  // namespace qv::storage
