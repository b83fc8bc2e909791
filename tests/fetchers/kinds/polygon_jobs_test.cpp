/*
 * Opens a SQLite storage in a fresh temporary folder for each test and writes rows through
 * WriteDataToTable. It then checks the time-bound jobs that Polygon bar kinds derive from stored
 * rows through GetListOfJobs. Each expected TimeBoundJob pairs a start timestamp, 0 when no bar is
 * stored yet, with a ticker. The last test checks that writing the same bar twice updates it in
 * place.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fetchers/kinds/polygon_bars.h"
#include "storage/sqlite/sqlite_storage.h"
#include "storage/storage.h"
#include "support/temp_dir.h"

namespace qv::fetchers {
namespace {

const base::Context& bg() {
  return *base::Context::Background();
}

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class PolygonJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own database file under dir_.
    auto opened = storage::SqliteStorage::Open(bg(), (dir_ / "jobs.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    storage_ = std::move(opened).value();
  }
  template <class Row>
  void write(const std::vector<Row>& rows) {
    // The table name comes from the first row, so rows must not be empty.
    auto written = storage_->WriteDataToTable(bg(), storage::RowSpan<Row>(std::span(rows)),
                                              rows.front().TableName(), {});
    ASSERT_TRUE(written.ok()) << written.error().Message();
  }
  template <class Bar>
  std::vector<storage::TimeBoundJob> jobs() {
    // A default Bar is built only to call GetListOfJobs.
    auto listed = Bar().GetListOfJobs(bg(), *storage_);
    EXPECT_TRUE(listed.ok()) << listed.error().Message();
    // On failure the error is reported and an empty list is returned, so the comparison fails
    // instead of crashing.
    return listed.ok() ? listed.value() : std::vector<storage::TimeBoundJob>{};
  }

  // dir_ is declared before storage_, so storage_ is destroyed first and the database is closed
  // before the folder goes.
  qv::testing::TempDir dir_;
  std::unique_ptr<storage::Storage> storage_;
};

// A contract is fetched through its expiry day (its expiration is that date's midnight UTC, hours
// before the session closes) and the week after it, for late corrections; not later, and not
// without a known expiration.
TEST_F(PolygonJobsTest, OptionBarsCoverTheExpiryDayAndAWeekAfterIt) {
  const std::int64_t day = 24LL * 3600 * 1000;
  // Integer division drops the time of day, giving today's UTC midnight.
  const std::int64_t today_midnight = nowMillis() / day * day;
  auto contract = [](std::string ticker, std::int64_t expiration_ms) {
    PolygonOptionContract c;
    c.Ticker = std::move(ticker);
    c.UnderlyingTicker = "AAPL";
    c.ContractType = "call";
    c.ExpirationDate = "2026-01-01";
    c.ExpirationDateMS = expiration_ms;
    return c;
  };
  // Expired 9 days ago is left out, 7 days ago is kept, today and tomorrow are kept, and an
  // expiration of 0 gives no job.
  write(std::vector<PolygonOptionContract>{
      contract("O:EXPIRED", today_midnight - 9 * day), contract("O:LATE", today_midnight - 7 * day),
      contract("O:TODAY", today_midnight), contract("O:LIVE", today_midnight + day),
      contract("O:UNKNOWN", 0)});
  EXPECT_EQ(jobs<PolygonOptionBar>(),
            (std::vector<storage::TimeBoundJob>{{0, "O:LATE"}, {0, "O:TODAY"}, {0, "O:LIVE"}}));

  // The job continues from the contract's last stored bar.
  PolygonOptionBar bar;
  bar.Ticker = "O:LIVE";
  bar.Timestamp = 1'700'000'000'000;
  // Once O:LIVE has a stored bar, its job starts from that bar's timestamp, while the others still
  // start at 0.
  write(std::vector<PolygonOptionBar>{bar});
  EXPECT_EQ(jobs<PolygonOptionBar>(),
            (std::vector<storage::TimeBoundJob>{
                {0, "O:LATE"}, {0, "O:TODAY"}, {1'700'000'000'000, "O:LIVE"}}));
}

TEST_F(PolygonJobsTest, IndexBarsIterateActiveIndicesWithTheirPrefix) {
  auto index = [](std::string ticker, bool active) {
    PolygonIndex row;
    row.Ticker = std::move(ticker);
    row.Name = row.Ticker;
    row.Active = active;
    return row;
  };
  // The inactive I:OLD gets no job, and the active indices keep their I: prefix.
  write(
      std::vector<PolygonIndex>{index("I:SPX", true), index("I:OLD", false), index("I:NDX", true)});
  EXPECT_EQ(jobs<PolygonIndexBar>(),
            (std::vector<storage::TimeBoundJob>{{0, "I:SPX"}, {0, "I:NDX"}}));
}

TEST_F(PolygonJobsTest, SameBarTwiceIsOneRow) {
  PolygonStockBar bar;
  bar.Ticker = "AAPL";
  bar.Timestamp = 1;
  bar.Close = 1;
  write(std::vector<PolygonStockBar>{bar});
  // The same ticker and timestamp written again replaces the row, so close reads 2.0. Fields never
  // set read back as zero.
  bar.Close = 2;
  write(std::vector<PolygonStockBar>{bar});
  auto rows = storage_->ReadData(bg(), PolygonStockBar(), "");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows.value().size(), 1u);
  EXPECT_EQ(rows.value()[0].at("close"), storage::StoredValue(2.0));
  EXPECT_EQ(rows.value()[0].at("vwap"), storage::StoredValue(0.0));
  EXPECT_EQ(rows.value()[0].at("transactions"), storage::StoredValue(std::int64_t{0}));
}

}  // namespace
}  // namespace qv::fetchers
