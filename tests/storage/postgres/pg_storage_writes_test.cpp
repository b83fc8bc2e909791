/*
 * Tests writing rows into the "series" table through PgStorage. One server and one storage serve
 * the whole suite, each test starts from an empty table, and rows are read back as text on a
 * separate connection. The cases cover values of every kind, including a batch that falls back to
 * text COPY, later rows replacing stored ones and earlier ones in the same batch, unchanged rows
 * keeping their stored version, and a concurrent uncommitted insert that the write waits for and
 * then overwrites.
 */
#include <cmath>
#include <future>
#include <limits>

#include "series_row.h"
#include "storage/postgres/pg_connection.h"
#include "storage/postgres/pg_storage.h"
#include "support/postgres_server.h"

namespace qv::storage {
namespace {

using testing::PostgresServer;
using testrows::Row;
using testrows::SeriesRow;

// Returns the background context every write here runs under.
const base::Context& bg() {
  return *base::Context::Background();
}

// One server and one storage for the whole program (the storage holds the database's service
// lock); each test starts from an empty table.
class PgStorageWritesTest : public ::testing::Test {
 protected:
  // A start failure is kept in start_error_ instead of thrown, so each test's SetUp fails with
  // that message.
  static void SetUpTestSuite() {
    try {
      server_ = std::make_unique<PostgresServer>();
    } catch (const std::exception& e) {
      start_error_ = e.what();
      return;
    }
    auto opened = PgStorage::Open(bg(), server_->Conninfo());
    if (!opened.ok()) {
      start_error_ = opened.error().Message();
      return;
    }
    storage_ = std::move(opened).value();
  }
  // The storage is released before the server stops.
  static void TearDownTestSuite() {
    storage_.reset();
    server_.reset();
  }

  void SetUp() override {
    ASSERT_NE(storage_, nullptr) << start_error_;
    // Reads and truncation go through this test's own connection, not through the storage.
    auto conn = PgConnection::Open(server_->Conninfo());
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    conn_.emplace(std::move(conn).value());
    emptyTable();
  }

  void emptyTable() {
    // to_regclass gives NULL for a missing table, so this works before any write has created
    // series.
    exec("DO $$ BEGIN IF to_regclass('series') IS NOT NULL THEN TRUNCATE series; END IF; END $$");
  }

  PgResult exec(std::string_view sql) {
    auto result = conn_->Exec(sql);
    EXPECT_TRUE(result.ok()) << sql << ": " << result.error().Message();
    return result.ok() ? std::move(result).value() : PgResult(nullptr);
  }

  void write(const std::vector<SeriesRow>& rows) {
    // Writes through the shared storage with an empty last argument; any failure ends the test.
    auto written = storage_->WriteDataToTable(bg(), RowSpan<SeriesRow>(rows), "series", {});
    ASSERT_TRUE(written.ok()) << written.error().Message();
  }

  // Every stored row as "ticker|ts|price|flag|note" in PostgreSQL's text, NULL as "-".
  std::vector<std::string> stored() {
    // concat_ws skips NULLs, so coalesce turns each NULL into "-" and keeps every field in its
    // place.
    PgResult result = exec(
        "SELECT concat_ws('|', ticker, ts, coalesce(price::text, '-'), coalesce(flag::text, '-'), "
        "coalesce(note, '-')) FROM series ORDER BY ticker, ts");
    std::vector<std::string> rows;
    for (int r = 0; r < result.Rows(); ++r) rows.emplace_back(result.Text(r, 0));
    return rows;
  }

  static std::unique_ptr<PostgresServer> server_;
  static std::string start_error_;
  static std::unique_ptr<Storage> storage_;
  std::optional<PgConnection> conn_;
};

std::unique_ptr<PostgresServer> PgStorageWritesTest::server_;
std::string PgStorageWritesTest::start_error_;
std::unique_ptr<Storage> PgStorageWritesTest::storage_;

TEST_F(PgStorageWritesTest, ValuesOfEveryKindReadBackAsWritten) {
  // The first batch has a binary form for every value; the second needs the text format (text
  // for an integer column), into a table that already has rows.
  std::vector<SeriesRow> binary{
      Row("A", std::numeric_limits<std::int64_t>::min(), 0.1, std::string("tab\there")),
      Row("A", 0, -0.0, std::string("line\nfeed \\ back\rslash")),
      Row("A", std::numeric_limits<std::int64_t>::max(), 1e300, std::int64_t{42}),
      Row("B", 5, std::nan(""), 2.5),
  };
  // An integer flag of 1 reads back true, a NULL flag reads back "-", and rows whose flag is not
  // set read back false.
  binary[1].flag = std::int64_t{1};
  binary[2].flag = SqlValue();
  // The integer 7 is stored in the real column and reads back as 7.
  binary[3].price = std::int64_t{7};  // an integer for a real column
  write(binary);
  std::vector<SeriesRow> text{Row("C", 0, 1.5, std::string_view("view"))};
  // A text timestamp forces the text format for this batch; "12" is stored as 12.
  text[0].ts = std::string("12");
  write(text);

  // -0.0 reads back as -0 and 1e300 as 1e+300, and the integer and double notes read back as 42
  // and 2.5.
  EXPECT_EQ(stored(), (std::vector<std::string>{
                          "A|-9223372036854775808|0.1|false|tab\there",
                          "A|0|-0|true|line\nfeed \\ back\rslash",
                          "A|9223372036854775807|1e+300|-|42",
                          "B|5|7|false|2.5",
                          "C|12|1.5|false|view",
                      }));
}

// Each case stores A|1 and A|2, writes a second batch, and expects a stored key to be replaced and
// a key repeated in one batch to keep its last row.
TEST_F(PgStorageWritesTest, LaterRowsWinOverStoredOnesAndEarlierOnesOfTheirBatch) {
  struct Case {
    const char* name;
    std::vector<SeriesRow> second;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {"after the stored range",
       {Row("A", 3, 30), Row("A", 4, 40)},
       {"A|1|1|false|-", "A|2|2|false|-", "A|3|30|false|-", "A|4|40|false|-"}},
      {"overlapping the stored range",
       {Row("A", 2, 20), Row("A", 3, 30)},
       {"A|1|1|false|-", "A|2|20|false|-", "A|3|30|false|-"}},
      {"inside it, without meeting a stored key",
       {Row("A", 1, 10, std::string("x"))},
       {"A|1|10|false|x", "A|2|2|false|-"}},
      {"another series", {Row("B", 1, 5)}, {"A|1|1|false|-", "A|2|2|false|-", "B|1|5|false|-"}},
      {"one key twice, out of order",
       {Row("A", 5, 1), Row("A", 3, 3), Row("A", 5, 2)},
       {"A|1|1|false|-", "A|2|2|false|-", "A|3|3|false|-", "A|5|2|false|-"}},
      {"one key twice, into the stored range",
       {Row("A", 2, 7), Row("A", 2, 8)},
       {"A|1|1|false|-", "A|2|8|false|-"}},
      {"several series",
       {Row("B", 9, 9), Row("A", 1, 11)},
       {"A|1|11|false|-", "A|2|2|false|-", "B|9|9|false|-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole loop, so each case empties the table itself.
    emptyTable();
    write({Row("A", 1, 1), Row("A", 2, 2)});
    write(c.second);
    EXPECT_EQ(stored(), c.want);
  }
}

TEST_F(PgStorageWritesTest, RepeatedRowsKeepTheirStoredVersion) {
  write({Row("A", 1, 1), Row("A", 2, 2, std::string("n")), Row("A", 3, 3)});
  // xmin changes whenever PostgreSQL writes a new version of a row, so equal values mean the row
  // was left alone.
  const auto versions = [this] {
    PgResult result = exec("SELECT xmin::text FROM series ORDER BY ts");
    std::vector<std::string> xmins;
    for (int r = 0; r < result.Rows(); ++r) xmins.emplace_back(result.Text(r, 0));
    return xmins;
  };
  const std::vector<std::string> before = versions();
  // The same rows again but for a changed price and a note that became NULL.
  write({Row("A", 1, 1), Row("A", 2, 2), Row("A", 3, 30)});
  const std::vector<std::string> after = versions();
  ASSERT_EQ(after.size(), 3u);
  // The first row is written with identical values and keeps its version.
  EXPECT_EQ(after[0], before[0]);
  // A note changed to NULL and a changed price each give a new row version.
  EXPECT_NE(after[1], before[1]);
  EXPECT_NE(after[2], before[2]);
  EXPECT_EQ(stored(),
            (std::vector<std::string>{"A|1|1|false|-", "A|2|2|false|-", "A|3|30|false|-"}));
}

// An uncommitted insert of A|5 makes the write block, and once committed the batch's row for A|5
// must still win.
TEST_F(PgStorageWritesTest, BatchMeetingARowCommittedAfterItsCheckIsMerged) {
  write({Row("A", 1, 1)});
  // Another session inserts a key of the next batch's range and holds it uncommitted: the
  // writer's check does not see it, its COPY waits for that session, which then commits.
  auto other = PgConnection::Open(server_->Conninfo());
  ASSERT_TRUE(other.ok());
  // BEGIN and INSERT in one Exec leave a transaction open on the other connection, holding the A|5
  // row uncommitted.
  ASSERT_TRUE(other->Exec("BEGIN; INSERT INTO series (ticker, ts, price) VALUES ('A', 5, 0)").ok());
  // The write runs on another thread so this one can watch it block.
  std::future<base::Result<void>> written = std::async(std::launch::async, [this] {
    const std::vector<SeriesRow> rows{Row("A", 4, 4), Row("A", 5, 5), Row("A", 6, 6)};
    return storage_->WriteDataToTable(bg(), RowSpan<SeriesRow>(rows), "series", {});
  });
  std::string waiting;
  // Polls until some other session waits on a lock; each round asserts the write has not finished,
  // so a write that never waits fails the test instead of looping forever.
  while (waiting.empty()) {
    PgResult found = exec(
        "SELECT query FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
        "pid <> pg_backend_pid()");
    if (found.Rows() > 0) waiting = found.Text(0, 0);
    ASSERT_EQ(written.wait_for(std::chrono::milliseconds(1)), std::future_status::timeout)
        << "the write did not wait for the other session";
  }
  // The waiting statement is the storage's COPY into series.
  EXPECT_THAT(waiting, ::testing::StartsWith("COPY \"series\""));
  // Committing lets the blocked COPY go on.
  ASSERT_TRUE(other->Exec("COMMIT").ok());
  auto result = written.get();
  ASSERT_TRUE(result.ok()) << result.error().Message();
  // A|5 holds the batch's 5, not the 0 the other session committed.
  EXPECT_EQ(stored(), (std::vector<std::string>{"A|1|1|false|-", "A|4|4|false|-", "A|5|5|false|-",
                                                "A|6|6|false|-"}));
}

}  // namespace
}  // namespace qv::storage
