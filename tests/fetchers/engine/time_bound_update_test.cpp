/*
 * Tests RunTimeBoundAbleUpdate end to end against the fake aggregates server. Tickers come from
 * engine_list, stored bars in engine_bars decide where each ticker's window starts, and every page
 * goes through the writer consumer factory into storage. Run waits on wg_ after the update
 * returns, so all queued writes have landed before any rows are counted. Windows() rebuilds each
 * ticker's requested from/to out of the recorded request targets, and FetchedTotal reads the
 * logged total, so each test checks windows, stored rows, progress messages and log lines
 * together.
 */
#include "fetchers/engine/time_bound_update.h"

#include <latch>
#include <map>

#include "engine_fixture.h"
#include "storage/sqlite/sqlite_ddl.h"
#include "support/log_capture.h"

namespace qv::fetchers {
namespace {

using testing::BarRow;
using testing::ListRow;

constexpr std::int64_t kHourMs = 3'600'000;
// One day in milliseconds; also the configured history, so a ticker with no usable stored bar is
// expected to start about kDayMs before the run.
constexpr std::int64_t kDayMs = 24 * kHourMs;

// Uses the engine's detail::nowMillis, so the before/after bounds taken around a run come from the
// same clock helper as the engine code.
std::int64_t nowMs() {
  return detail::nowMillis();
}

// Hourly bars with one day of history; Windows() only recognises "/range/1/hour/" targets, which
// is what these tests expect an interval of "1hour" to request.
config::FetcherMetadata dailyHistory() {
  config::JSONCryptoBarsFetcherPG meta;
  meta.Interval = "1hour";
  meta.Duration = config::DurationMS::FromMillis(kDayMs);
  return meta;
}

// One requested aggregate range in epoch milliseconds, as parsed from a request path.
struct Window {
  std::int64_t from = 0, to = 0;
};

class TimeBoundUpdateTest : public testing::EngineTest {
 protected:
  // The writer consumers and this call share wg_; waiting on it before returning means every
  // queued page write has finished when the test reads engine_bars.
  std::optional<errors::CustomError> Run(FetchJobData& job,
                                         const TimeBoundFetchFunction<BarRow>& fetch,
                                         const BarRow& prototype = BarRow{}) {
    auto err = RunTimeBoundAbleUpdate<BarRow>(job, MakeWriterConsumerFactory(job, wg_), wg_,
                                              prototype, fetch);
    wg_.Wait();
    return err;
  }
  // The standard bar fetch, pointed at the fake server.
  std::optional<errors::CustomError> Run(FetchJobData& job) {
    return Run(job, testing::BarFetch(fake_.BaseURL()));
  }

  // Writes one engine_list row per ticker; with no tickers it only creates the empty table, so
  // reading the jobs succeeds and yields zero jobs rather than a missing-table error.
  void AddSource(const std::vector<std::string>& tickers) {
    std::vector<ListRow> rows;
    for (const std::string& ticker : tickers) {
      ListRow row;
      row.ticker = ticker;
      rows.push_back(row);
    }
    if (rows.empty()) {
      ASSERT_TRUE(storage_->Exec(bg(), storage::SqliteCreateTableSql(ListRow{})).ok());
    } else {
      Write(std::move(rows), "engine_list");
    }
  }
  // One stored bar; in a gap fill the stored bars decide a ticker's window start.
  void AddBar(const std::string& ticker, std::int64_t timestamp_ms) {
    BarRow bar;
    bar.ticker = ticker;
    bar.timestamp_ms = timestamp_ms;
    Write(std::vector<BarRow>{bar}, "engine_bars");
  }
  // Counts a ticker's stored bars that also meet the SQL condition; the default "1" matches all of
  // them.
  std::int64_t Bars(const std::string& ticker, const std::string& condition = "1") {
    return Int("SELECT COUNT(*) FROM engine_bars WHERE ticker = '" + ticker + "' AND " + condition);
  }

  // The aggregate windows asked for, per ticker.
  std::map<std::string, std::vector<Window>> Windows() const {
    // A target such as "/v2/aggs/ticker/X:BTCUSD/range/1/hour/100/200?x" yields ticker X:BTCUSD
    // with window {100, 200}: the ticker lies between prefix and range marker, and the query is
    // cut off before from and to are split at the slash.
    const std::string prefix = "/v2/aggs/ticker/";
    std::map<std::string, std::vector<Window>> out;
    for (const std::string& target : Targets()) {
      // Requests that are not aggregate requests are ignored.
      if (!target.starts_with(prefix)) continue;
      const std::size_t range = target.find("/range/1/hour/");
      const std::string ticker = target.substr(prefix.size(), range - prefix.size());
      std::string rest = target.substr(range + std::string("/range/1/hour/").size());
      rest = rest.substr(0, rest.find('?'));
      const std::size_t slash = rest.find('/');
      out[ticker].push_back(
          {std::stoll(rest.substr(0, slash)), std::stoll(rest.substr(slash + 1))});
    }
    return out;
  }

  // The number after the first "fetched_total=" in the log, or -1 when no such line was logged, so
  // a missing line still fails an equality check against 0.
  static std::int64_t FetchedTotal(const std::string& log) {
    const std::size_t at = log.find("fetched_total=");
    if (at == std::string::npos) return -1;
    return std::stoll(log.substr(at + std::string("fetched_total=").size()));
  }

  // Counts page writes still in flight; shared by the writer consumers and Run.
  base::WaitGroup wg_;
};

// Where a ticker's window is expected to start.
enum class Start { kAtLastRow, kConfigured, kNoRequest };

// One update reason with the progress messages, log label and per-ticker window start it should
// produce.
struct ReasonCase {
  const char* name;
  UpdateReason reason;
  std::vector<std::string> messages;
  const char* label;
  std::map<std::string, Start> starts;
};

class TimeBoundReasonTest : public TimeBoundUpdateTest,
                            public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(TimeBoundReasonTest, EachTickerAsksForItsOwnWindow) {
  const ReasonCase& c = GetParam();
  const std::int64_t last = (nowMs() / kHourMs - 3) * kHourMs;  // a stored bar three hours back
  const std::int64_t future = nowMs() + kDayMs;                 // a row ahead of the clock
  // The three tickers cover every start: one with a past bar, one with none, and one whose only
  // bar lies ahead of the clock.
  AddSource({"X:BTCUSD", "X:ETHUSD", "X:SOLUSD"});
  AddBar("X:BTCUSD", last);
  AddBar("X:SOLUSD", future);
  // Counted before the run so the gap-fill case can tell fetched rows from the two seeded ones.
  const std::int64_t rows_before = Int("SELECT COUNT(*) FROM engine_bars");

  qv::testing::LogCapture log(log::kDebug);
  FetchJobData job = Job(c.reason, dailyHistory());
  // Any "now" the engine takes during the run lies between before and after, which bounds the
  // window ends checked below.
  const std::int64_t before = nowMs();
  auto err = Run(job);
  const std::int64_t after = nowMs();
  ASSERT_FALSE(err.has_value()) << err->Text();
  EXPECT_EQ(Messages(), c.messages);

  const auto windows = Windows();
  for (const auto& [ticker, start] : c.starts) {
    SCOPED_TRACE(ticker);
    if (start == Start::kNoRequest) {
      EXPECT_EQ(windows.count(ticker), 0u);
      continue;
    }
    ASSERT_EQ(windows.count(ticker), 1u);
    ASSERT_EQ(windows.at(ticker).size(), 1u);
    const Window w = windows.at(ticker).front();
    // A gap fill starts exactly at the stored bar; a configured start must lie within [before -
    // kDayMs, after - kDayMs].
    if (start == Start::kAtLastRow) {
      EXPECT_EQ(w.from, last);
    } else {
      EXPECT_GE(w.from, before - kDayMs);
      EXPECT_LE(w.from, after - kDayMs);
    }
    EXPECT_GE(w.to, before);
    EXPECT_LE(w.to, after);
    // More than one bar after the seeded one shows that the window was written, not only
    // requested.
    EXPECT_GT(Bars(ticker, "timestamp_ms > " + std::to_string(last)), 1);
    // The per-ticker count in the log must equal the rows now stored from the window start on.
    EXPECT_TRUE(log.Contains(fmt::format("Did return {} items for ticker [{}]\n",
                                         Bars(ticker, "timestamp_ms >= " + std::to_string(w.from)),
                                         ticker)));
  }
  // A reset drops what was stored; a gap fill keeps it, and fetches X:BTCUSD's last stored bar
  // again, which replaces it rather than adding a row.
  const bool reset = c.reason == UpdateReason::ConfigChanged;
  // The future bar survives only a gap fill, where X:SOLUSD sends no request.
  EXPECT_EQ(Bars("X:SOLUSD", "timestamp_ms = " + std::to_string(future)), reset ? 0 : 1);
  const std::int64_t rows_after = Int("SELECT COUNT(*) FROM engine_bars");
  // A reset leaves only fetched rows, so the total equals all rows. A gap fill seeded two rows and
  // X:BTCUSD's refetched bar replaces one, hence the +1: e.g. 2 rows before and 50 after means 48
  // new rows plus the replaced one, 49 fetched.
  EXPECT_EQ(FetchedTotal(log.Text()), reset ? rows_after : rows_after - rows_before + 1);

  const std::string label = c.label;
  EXPECT_TRUE(log.Contains("[RunTimeBoundAbleUpdate]-[" + label +
                           "] table=engine_bars, with reason=" + String(c.reason) + "\n"));
  // Three jobs in both cases, X:SOLUSD included, although in a gap fill its window is empty and it
  // sends no request.
  EXPECT_TRUE(log.Contains("[" + label + "] workers=5 jobs=3\n"));
  EXPECT_TRUE(log.Contains("Found 3 time-bound jobs to process for table 'engine_bars'.\n\n"));
  EXPECT_TRUE(log.Contains("Time to get list of jobs: "));
}

// FullRefresh deletes first, which adds the two leading messages, and then starts every ticker at
// the configured history; FillGap keeps stored rows.
INSTANTIATE_TEST_SUITE_P(Reasons, TimeBoundReasonTest,
                         ::testing::Values(ReasonCase{"FillGap",
                                                      UpdateReason::DataStale,
                                                      {"reading jobs", "fetching", "R"},
                                                      "TimeBound Fill Gap",
                                                      {{"X:BTCUSD", Start::kAtLastRow},
                                                       {"X:ETHUSD", Start::kConfigured},
                                                       {"X:SOLUSD", Start::kNoRequest}}},
                                           ReasonCase{
                                               "FullRefresh",
                                               UpdateReason::ConfigChanged,
                                               {"deleting... (might take long)", "table ready",
                                                "reading jobs", "fetching", "R"},
                                               "TimeBound Full Refresh",
                                               {{"X:BTCUSD", Start::kConfigured},
                                                {"X:ETHUSD", Start::kConfigured},
                                                {"X:SOLUSD", Start::kConfigured}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimeBoundUpdateTest, NoJobsOrOnlyEmptyWindowsMakeNoRequest) {
  struct Step {
    const char* name;
    std::vector<std::string> tickers;
    const char* pool_line;
  };
  // The steps share one database: the first leaves engine_list empty, the second adds X:BTCUSD to
  // it.
  const std::vector<Step> steps = {
      {"no specifiers", {}, "[TimeBound Fill Gap] workers=5 jobs=0\n"},
      {"last row ahead of the clock", {"X:BTCUSD"}, "[TimeBound Fill Gap] workers=5 jobs=1\n"},
  };
  // Seeded once for both steps; only the second lists X:BTCUSD, whose window then runs from a
  // future bar to now, so it counts as a job yet sends no request.
  AddBar("X:BTCUSD", nowMs() + kDayMs);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    AddSource(step.tickers);
    qv::testing::LogCapture log(log::kDebug);
    FetchJobData job = Job(UpdateReason::DataStale, dailyHistory());
    auto err = Run(job);
    ASSERT_FALSE(err.has_value()) << err->Text();
    EXPECT_EQ(Messages(), (std::vector<std::string>{"reading jobs", "fetching"}));
    EXPECT_TRUE(log.Contains(step.pool_line));
    // fetched_total=0 must still be logged when nothing was fetched.
    EXPECT_EQ(FetchedTotal(log.Text()), 0);
    EXPECT_FALSE(log.Contains("Did return"));
    EXPECT_TRUE(fake_.Requests().empty());
  }
}

// A refused key dooms every request: the pool stops at once.
TEST_F(TimeBoundUpdateTest, ARefusedKeyStopsThePoolAndFinishedJobsKeepTheirRows) {
  // X:SOLUSD is third here, so two jobs come before the failing one and seven after it.
  const std::vector<std::string> tickers = {"X:BTCUSD",  "X:ETHUSD",  "X:SOLUSD", "X:XRPUSD",
                                            "X:ADAUSD",  "X:DOGEUSD", "X:LTCUSD", "X:DOTUSD",
                                            "X:AVAXUSD", "X:LINKUSD"};
  AddSource(tickers);
  // Every request for X:SOLUSD is refused with 403 in this test.
  fake_.AddFault({.path = "/v2/aggs/ticker/X:SOLUSD/",
                  .kind = fake::FaultKind::kStatus,
                  .status = 403,
                  .times = 0});

  // The third job fails once the first two are done; the later ones are still waiting for
  // their turn when it does, and end with the pool's cancellation.
  const TimeBoundFetchFunction<BarRow> real = testing::BarFetch(fake_.BaseURL());
  // Holds the third job until the first two have run the real fetch to its end, so their rows are
  // complete before the failure cancels the pool.
  std::latch first_two_done(2);
  std::vector<std::optional<errors::CustomError>> errors(tickers.size());
  TimeBoundFetchFunction<BarRow> fetch =
      [&](const base::Context& ctx, providers::APIProvider* provider,
          const config::TimeBoundOptions& options, const PageConsumer<BarRow>& consumer,
          const config::FetcherMetadata& metadata, providers::FetcherCategory category) {
        // Job index found by specifier; each ticker is one job.
        const auto position = static_cast<std::size_t>(
            std::find(tickers.begin(), tickers.end(), options.Specifier) - tickers.begin());
        if (position == 2) first_two_done.wait();
        // Later jobs block until the pool's context ends, so they can only finish as
        // cancellations, before any request is sent.
        if (position > 2) ctx.Wait();
        FetchOutcome outcome = real(ctx, provider, options, consumer, metadata, category);
        // Each job writes only its own slot; the test reads them after Run has returned.
        errors[position] = outcome.Err;
        if (position < 2) first_two_done.count_down();
        return outcome;
      };

  FetchJobData job = Job(UpdateReason::DataStale, dailyHistory());
  auto err = Run(job, fetch);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Kind, errors::CustomErrorKind::KindHTTPStatus) << err->Text();
  // The run reports the third job's own error, not one of the cancellations it caused.
  EXPECT_EQ(err->Text(), errors[2]->Text());
  EXPECT_FALSE(err->IsCancellation());
  EXPECT_FALSE(job.Ctx->Done());  // only the pool's own context was cancelled
  for (std::size_t i = 0; i < tickers.size(); ++i) {
    SCOPED_TRACE(tickers[i]);
    if (i < 2) {
      EXPECT_FALSE(errors[i].has_value());
      // More than 20 bars shows the first two jobs stored about a day of hourly data and kept it
      // after the pool stopped.
      EXPECT_GT(Bars(tickers[i]), 20);
    } else {
      EXPECT_EQ(Bars(tickers[i]), 0);
      if (i > 2) {
        // Index 2 is left out because its error is the 403, not a cancellation.
        EXPECT_TRUE(errors[i].has_value() && errors[i]->IsCancellation());
      }
    }
  }
  EXPECT_EQ(Windows().size(), 3u);  // the cancelled jobs never reached the provider
  EXPECT_EQ(Messages(), (std::vector<std::string>{"reading jobs", "fetching", "R"}));
}

// A series that fails alone: every other series is still fetched, and the run's error counts and
// names the failures.
TEST_F(TimeBoundUpdateTest, AFailingSeriesDoesNotStopTheOthers) {
  const std::vector<std::string> tickers = {"X:BTCUSD", "X:ETHUSD",  "X:SOLUSD", "X:XRPUSD",
                                            "X:ADAUSD", "X:DOGEUSD", "X:LTCUSD"};
  AddSource(tickers);
  // Two of seven tickers get HTTP 500 for every request in this test.
  for (const char* failing : {"X:BTCUSD", "X:SOLUSD"}) {
    fake_.AddFault({.path = std::string("/v2/aggs/ticker/") + failing + "/",
                    .kind = fake::FaultKind::kStatus,
                    .status = 500,
                    .times = 0});
  }

  FetchJobData job = Job(UpdateReason::DataStale, dailyHistory());
  auto err = Run(job);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Kind, errors::CustomErrorKind::KindHTTPStatus);
  EXPECT_FALSE(err->IsCancellation());
  ASSERT_TRUE(err->Err.has_value());
  // The two failures may be named in either order, since the jobs run concurrently.
  EXPECT_THAT(err->Err->Message(),
              ::testing::MatchesRegex(
                  "2 of 7 series failed: X:(BTC|SOL)USD: Polygon answered HTTP 500: .*; "
                  "X:(BTC|SOL)USD: Polygon answered HTTP 500: .*"));
  for (const std::string& ticker : tickers) {
    SCOPED_TRACE(ticker);
    if (ticker == "X:BTCUSD" || ticker == "X:SOLUSD") {
      EXPECT_EQ(Bars(ticker), 0);
    } else {
      EXPECT_GT(Bars(ticker), 20);
    }
  }
  // Every ticker, the failing ones included, sent at least one request.
  EXPECT_EQ(Windows().size(), tickers.size());
}

TEST_F(TimeBoundUpdateTest, FailuresBeforeThePoolStopAtTheirStep) {
  struct Case {
    const char* name;
    std::function<void(FetchJobData&, BarRow&)> arrange;
    config::FetcherMetadata metadata;
    std::vector<std::string> messages;
    std::string text;  // the cause's message, or its beginning when `cancelled`
    bool cancelled = false;
  };
  const std::vector<Case> cases = {
      {"source table missing",
       [](FetchJobData&, BarRow&) {},
       dailyHistory(),
       {"reading jobs"},
       "Could not get list of jobs: failed to read specifier source 'engine_list': read "
       "engine_list: no such table: engine_list"},
      {"cancelled while reading the jobs",
       [this](FetchJobData& job, BarRow& prototype) {
         // The source table exists so the listing starts; the job's context is handed to the
         // prototype's cancel_on_listing, and the case expects cancellation while the jobs are
         // read.
         AddSource({"X:BTCUSD"});
         prototype.cancel_on_listing = job.Ctx.get();
       },
       dailyHistory(),
       {"reading jobs"},
       "Could not get list of jobs: ",
       true},
      {"metadata without a time window",
       [](FetchJobData&, BarRow&) {},
       config::JSONTickersListFetcherPG{},
       {},
       "metadata for fetcher does not implement config.TimeBoundMeta"},
      {"database closed",
       [this](FetchJobData&, BarRow&) { storage_->Close(); },
       dailyHistory(),
       {},
       "From RunTimeBoundUpdate, could not check existence for table engine_bars: could not "
       "query for table existence: database is closed"},
  };
  // The cases share one fixture, so "database closed" comes last: closing storage would break any
  // case after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchJobData job = Job(UpdateReason::DataStale, c.metadata);
    BarRow prototype;
    c.arrange(job, prototype);
    // The prototype is passed on so that the hook the case set on it reaches the update.
    auto err = Run(job, testing::BarFetch(fake_.BaseURL()), prototype);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Kind, errors::CustomErrorKind::KindUnclassified);
    ASSERT_TRUE(err->Err.has_value());
    // A cancellation is checked only by its prefix, since the cause's text follows it.
    if (c.cancelled) {
      EXPECT_TRUE(err->Err->Message().starts_with(c.text)) << err->Err->Message();
      EXPECT_TRUE(err->IsCancellation());
    } else {
      EXPECT_EQ(err->Err->Message(), c.text);
      EXPECT_FALSE(err->IsCancellation());
    }
    // The metadata and closed-database cases fail before "reading jobs" is ever sent.
    EXPECT_EQ(Messages(), c.messages);
  }
  // None of the cases reached the server.
  EXPECT_TRUE(fake_.Requests().empty());
}

}  // namespace
}  // namespace qv::fetchers
