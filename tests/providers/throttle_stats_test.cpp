/*
 * Checks the throttle statistics: how short durations are formatted, how the per-provider table is
 * laid out, and how printAndReset works. Observations are recorded under a provider name with
 * ObserveSleep and ObserveFire. printAndReset writes each active provider's table to the log
 * captured here and then clears the window. The background printer is started and stopped through
 * its own pair of calls.
 */
#include "providers/throttle_stats.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace qv::providers {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(ThrottleStatsTest, FmtDurationShortRoundsToAUnitThatSuitsTheSize) {
  // Small values are cut to one significant digit (12,345 ns gives 10 µs, and 25,000 ns gives 30
  // µs), while zero and negative durations print as "0".
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"},
      {-5, "0"},
      {150, "200ns"},
      {999, "1µs"},
      {1'500, "0s"},  // rounds down to zero microseconds
      {25'000, "30µs"},  // halves go away from zero
      {12'345, "10µs"},
      {12'345'678, "12.3ms"},
      {30'000'123'456, "30s"},
      {30'001'500'000, "30.002s"},
      {50'000'000, "50ms"},
      {90'000'000'000, "1m30s"},
  };
  for (const auto& [ns, expected] : cases) EXPECT_EQ(fmtDurationShort(nanoseconds(ns)), expected) << ns;
}

TEST(ThrottleStatsTest, TableIsSortedByCategoryAndAlignedByColumn) {
  // The rows are given out of order and come back as stocks, options, futures, with each column
  // padded to its widest cell.
  const std::string text = FormatThrottleStats(
      "Polygon", seconds(30),
      {{FetcherCategory::PolygonFutures, nanoseconds(0), 0, nanoseconds(0)},
       {FetcherCategory::PolygonStocks, milliseconds(12), 600, milliseconds(50)},
       {FetcherCategory::PolygonOptions, nanoseconds(25'000), 3, seconds(10)}});
  EXPECT_EQ(text,
            "[THROTTLE STATS] Polygon (window=30s)\n"
            "CATEGORY         AVG THROTTLE  FIRES  AVERAGE RATE\n"
            "--------         ---------     -----  ---\n"
            "polygon:stocks   12ms          600    50ms\n"
            "polygon:options  30µs          3      10s\n"
            "polygon:futures  0             0      0\n");
}

TEST(ThrottleStatsTest, PrintAndResetReportsTheWindowAndThenStartsAfresh) {
  testing::LogCapture capture(/*level=*/3);
  for (int i = 0; i < 600; ++i) {
    ObserveSleep("StatsBusy", FetcherCategory::PolygonStocks, nanoseconds(0));
    ObserveFire("StatsBusy", FetcherCategory::PolygonStocks);
  }
  // All cancelled during their wait: waits recorded, nothing sent.
  ObserveSleep("StatsCancelled", FetcherCategory::AVStocks, milliseconds(100));
  ObserveSleep("StatsCancelled", FetcherCategory::AVStocks, milliseconds(300));
  // Reservations that did not wait and sent nothing are no activity.
  ObserveSleep("StatsIdle", FetcherCategory::PolygonCrypto, nanoseconds(0));

  printAndReset(seconds(30));
  const std::string first = capture.Text();
  EXPECT_NE(first.find("[THROTTLE STATS] StatsBusy (window=30s)\n"), std::string::npos);
  // 600 fires in a 30 s window give an average rate of 30 s / 600 = 50 ms, and every wait was
  // zero.
  EXPECT_NE(first.find("polygon:stocks  0             600    50ms\n"), std::string::npos) << first;
  EXPECT_NE(first.find("[THROTTLE STATS] StatsCancelled (window=30s)\n"), std::string::npos);
  // The two waits of 100 ms and 300 ms average 200 ms; with no fire, the rate is zero.
  EXPECT_NE(first.find("av:stocks  200ms         0      0\n"), std::string::npos) << first;
  // A provider with only zero waits and no fires is left out of the report.
  EXPECT_EQ(first.find("StatsIdle"), std::string::npos);

  printAndReset(seconds(30));
  // This keeps only the text logged by the second print; the reset left no activity, so neither
  // provider is reported again.
  const std::string second = capture.Text().substr(first.size());
  EXPECT_EQ(second.find("StatsBusy"), std::string::npos) << second;
  EXPECT_EQ(second.find("StatsCancelled"), std::string::npos) << second;
}

TEST(ThrottleStatsTest, PrinterStartsOnceAndStopsHarmlesslyTwice) {
  // The test only requires that none of these calls hang or fail: starting twice keeps one
  // printer, and stopping twice is harmless.
  StopSleepStatsPrinter();  // nothing started yet
  StartSleepStatsPrinter(seconds(3600));
  StartSleepStatsPrinter(milliseconds(1));
  StopSleepStatsPrinter();
  StopSleepStatsPrinter();
  StartSleepStatsPrinter(milliseconds(1));  // a stopped printer is never restarted
  StopSleepStatsPrinter();
}

}  // namespace
}  // namespace qv::providers
