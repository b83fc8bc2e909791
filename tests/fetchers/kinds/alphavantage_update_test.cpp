/*
 * Runs the Alpha Vantage listing and stock-bar kinds through the engine's snapshot and time-bound
 * update procedures, with a real writer and database and the fake provider answering. The fixture
 * builds one job per run and waits on the shared wait group, so every queued write has landed
 * before the test reads a table. Tickers can also be seeded straight into the table. The tests
 * cover a listing that feeds bars for active symbols, a fault body that must leave the stored
 * listing untouched, a daily-limit answer that stops after one request, and partial week or month
 * rows being replaced.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../engine/engine_fixture.h"
#include "fetchers/engine/snapshot_update.h"
#include "fetchers/engine/time_bound_update.h"
#include "fetchers/kinds/alphavantage_stock_bars.h"
#include "fetchers/kinds/alphavantage_tickers.h"
#include "fetchers/kinds/new_york_time.h"

namespace qv::fetchers {
namespace {

using errors::CustomErrorKind;

// 86,400,000 ms; turns a day count into the bars' Duration.
constexpr std::int64_t kMsPerDay = 24 * 3'600'000;

// Alpha Vantage kinds through the engine procedures: a real writer, a real database file and the
// fake provider.
class AlphaVantageUpdateTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    av_ = alphaVantage();
  }
  // Every job is sent to the Alpha Vantage provider and indexes its table on symbol.
  FetchJobData avJob(UpdateReason reason, config::FetcherMetadata metadata) {
    FetchJobData job = Job(reason, std::move(metadata));
    job.Provider = av_;
    job.FetcherCfg.ProviderID = "alphavantage";
    job.FetcherCfg.Indexes = {{"symbol"}};
    return job;
  }
  std::optional<errors::CustomError> listing(UpdateReason reason,
                                             config::JSONTickersListFetcherAV meta) {
    FetchJobData job = avJob(reason, meta);
    auto err =
        RunSnapshotAbleUpdate<AlphaVantageTicker>(job, MakeWriterConsumerFactory(job, wg_), wg_,
                                                  FetchAlphaVantageTickers, AlphaVantageTicker{});
    // Waiting here ensures the caller queries the table only after the writer has handled every
    // page.
    wg_.Wait();
    return err;
  }
  std::optional<errors::CustomError> bars(UpdateReason reason, std::string interval = "1Day",
                                          std::int64_t days = 20) {
    config::JSONStockBarsFetcherAV meta;
    meta.Interval = std::move(interval);
    meta.Duration = config::DurationMS::FromMillis(days * kMsPerDay);
    FetchJobData job = avJob(reason, meta);
    auto err = RunTimeBoundAbleUpdate<AVStockBar>(job, MakeWriterConsumerFactory(job, wg_), wg_,
                                                  AVStockBar{}, FetchAlphaVantageStockBars);
    wg_.Wait();
    return err;
  }
  // Writes a ticker row directly, skipping the fetch; the bars run reads symbols and status from
  // this table.
  void addTicker(const std::string& symbol, const std::string& status) {
    AlphaVantageTicker ticker;
    ticker.Symbol = symbol;
    ticker.Name = symbol + " Corp";
    ticker.Status = status;
    Write(std::vector<AlphaVantageTicker>{ticker}, "alphavantage_tickers");
  }

  std::shared_ptr<providers::APIProvider> av_;
  base::WaitGroup wg_;
};

TEST_F(AlphaVantageUpdateTest, ListingThenBarsOfTheActiveSymbols) {
  config::JSONTickersListFetcherAV meta;
  meta.SpecificTickers = {"AAPL", "MSFT"};
  auto err = listing(UpdateReason::ConfigChanged, meta);
  ASSERT_FALSE(err.has_value()) << err->Text();
  EXPECT_EQ(Texts("SELECT symbol FROM alphavantage_tickers ORDER BY symbol"),
            (std::vector<std::string>{"AAPL", "MSFT"}));
  // Added after the listing with status Delisted, so the bars run below must skip GONE.
  addTicker("GONE", "Delisted");

  err = bars(UpdateReason::ConfigChanged);
  ASSERT_FALSE(err.has_value()) << err->Text();
  EXPECT_EQ(Texts("SELECT DISTINCT symbol FROM alphavantage_stock_bars ORDER BY symbol"),
            (std::vector<std::string>{"AAPL", "MSFT"}));
  // Twenty days of daily bars should give AAPL at least ten trading days.
  EXPECT_GE(Int("SELECT COUNT(*) FROM alphavantage_stock_bars WHERE symbol = 'AAPL'"), 10);
}

// A notice in place of the listing must not pass for an empty listing that replaces the table.
TEST_F(AlphaVantageUpdateTest, AnEmptyObjectKeepsTheListing) {
  addTicker("AAPL", "Active");
  addTicker("MSFT", "Active");
  // The fault replaces the /query answer with an empty object sent with status 200.
  fake_.AddFault({"/query", fake::FaultKind::kAVEmptyObject, 200, 1});
  auto err = listing(UpdateReason::DataStale, {});
  ASSERT_TRUE(err.has_value());
  // Even with status 200, the empty object is reported as an HTTP status error, and both seeded
  // rows survive.
  EXPECT_EQ(err->Kind, CustomErrorKind::KindHTTPStatus);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM alphavantage_tickers"), 2);
}

TEST_F(AlphaVantageUpdateTest, DailyLimitEndsTheUpdateAfterOneRequest) {
  // Six active symbols, so a run without the limit would send several requests.
  for (const char* symbol : {"AAPL", "MSFT", "IBM", "NVDA", "TSLA", "AMZN"}) {
    addTicker(symbol, "Active");
  }
  // Slots seconds apart, so the first answer is in long before a second request may leave.
  for (int i = 0; i < 5; ++i) av_->IncreaseDelayLane(providers::FetcherCategory::AVStocks);
  // Every bars request is answered with the daily-limit notice.
  fake_.AddFault({"/query", fake::FaultKind::kAVDailyLimitWithKey, 200, 0});

  auto err = bars(UpdateReason::DataStale);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Kind, CustomErrorKind::KindHTTPStatus);
  EXPECT_NE(err->Text().find("daily request limit reached"), std::string::npos) << err->Text();
  // The error text must name the limit but must not contain the key that was used in the request.
  EXPECT_EQ(err->Text().find("test-av-key"), std::string::npos) << err->Text();
  EXPECT_EQ(fake_.Requests().size(), 1u);
  // The table may not exist at all; either way, no bars may be stored.
  EXPECT_FALSE(Exists("alphavantage_stock_bars") &&
               Int("SELECT COUNT(*) FROM alphavantage_stock_bars") > 0);
}

struct PeriodCase {
  const char* interval;
  // Per the field note, it falls on a weekday of a past period before that period's last trading
  // day.
  const char* partial_date;  // a weekday of a past period, before its last trading day
  CalendarPeriod period;
};
void PrintTo(const PeriodCase& c, std::ostream* os) {
  *os << c.interval;
}

class AlphaVantagePeriodTest : public AlphaVantageUpdateTest,
                               public ::testing::WithParamInterface<PeriodCase> {};

// Alpha Vantage dates a week or month in progress by its latest trading day so far. A run made
// mid-period stored such a row; the next run's completed row of the period replaces it.
TEST_P(AlphaVantagePeriodTest, APeriodKeepsOneRowWhenItsCompletedRowArrives) {
  const PeriodCase& c = GetParam();
  addTicker("AAPL", "Active");
  addTicker("MSFT", "Active");
  // The seeded AAPL row is dated at the partial day, with volume 1 as a marker.
  const std::int64_t partial = NewYorkTimeToUnixMillis(c.partial_date).value();
  const storage::TimeSpan span = NewYorkCalendarPeriod(c.partial_date, c.period).value();
  AVStockBar stored;
  stored.Symbol = "AAPL";
  stored.Timestamp = partial;
  stored.Volume = 1;
  Write(std::vector<AVStockBar>{stored}, "alphavantage_stock_bars");

  // Bars over 400 days, so the run reaches back past the partial period.
  auto err = bars(UpdateReason::DataStale, c.interval, 400);
  ASSERT_FALSE(err.has_value()) << err->Text();
  const std::string in_period =
      " FROM alphavantage_stock_bars WHERE timestamp_ms >= " + std::to_string(span.FromMillis) +
      " AND timestamp_ms < " + std::to_string(span.ToMillis) + " AND symbol = ";
  for (const char* symbol : {"'AAPL'", "'MSFT'"}) {
    // Each symbol ends with exactly one row inside the period, dated after the partial day. For
    // AAPL, that means the completed row replaced the seeded one.
    EXPECT_EQ(Int("SELECT COUNT(*)" + in_period + symbol), 1) << symbol;
    EXPECT_GT(Int("SELECT timestamp_ms" + in_period + symbol), partial) << symbol;
  }
  // MSFT had no seeded row, so more than one row shows that the run stored history beyond the
  // checked period.
  EXPECT_GT(Int("SELECT COUNT(*) FROM alphavantage_stock_bars WHERE symbol = 'MSFT'"), 1);
}

// One weekly case and one monthly case, each with a partial date and the calendar period it falls
// in.
INSTANTIATE_TEST_SUITE_P(WeeksAndMonths, AlphaVantagePeriodTest,
                         ::testing::Values(PeriodCase{"7Day", "2026-12-02", CalendarPeriod::kWeek},
                                           PeriodCase{"1Month", "2026-11-10",
                                                      CalendarPeriod::kMonth}));

}  // namespace
}  // namespace qv::fetchers
