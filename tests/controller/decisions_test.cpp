/*
 * Tests the controller's decision functions on hand-built configurations and stored states: how
 * initFetcher picks a fetcher kind, the text of StateHash, the reason needsUpdate gives, the
 * change rules that choose between a table rebuild and a history-window fit, the dependency map
 * with its readiness and dependency hashes, and how buildRuntimeFetchers joins the configuration
 * with the stored state rows. Most tests run a table of cases, each built through the shared
 * Fetcher helper and checked on its returned value. The dependency test instead edits one
 * RuntimeFetchers map step by step, so its assertions depend on the order of its succeed calls.
 * Only the last test opens a real SQLite file in a temporary directory.
 */
#include "controller/decisions.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/context.h"
#include "controller/controller_test_util.h"
#include "fetchers/kinds/fetcher_types.h"
#include "storage/sqlite/sqlite_storage.h"
#include "storage/storage.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::controller {
namespace {

using fetchers::UpdateReason;
using ::testing::ElementsAre;
using testing::Fetcher;
using testing::kBars;
using testing::kTickers;
using testing::Messages;
using ::testing::Pair;

// Each case with an empty fetcher name expects an error, and its message must match exactly. Every
// other case checks the kind's fetcher name and its record's table name.
TEST(InitFetcherTest, ChoosesTheKindOrNamesWhatIsMissing) {
  const struct {
    const char* type;
    const char* provider;
    const char* fetcher;  // the fetcher type's name, or empty for an error
    const char* table_or_error;
  } cases[] = {
      {"stockbars", "polygon", "StockBarsFetcher", "polygon_stock_bars"},
      {"stockbars", "alphavantage", "StockBarsFetcher", "alphavantage_stock_bars"},
      {"tickerslist", "alphavantage", "TickersFetcher", "alphavantage_tickers"},
      {"futureslist", "polygon", "FuturesFetcher", "polygon_futures_contracts"},
      {"stockbars", "finnhub", "", "Provider is not implemented for this fetcher type"},
      {"optionslist", "alphavantage", "", "Provider is not implemented for this fetcher type"},
      {"futureslist", "alphavantage", "", "Provider is not implemented for FuturesListFetcher"},
      {"weatherbars", "polygon", "", "Fetcher type is not added for init: weatherbars"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.provider);
    // Only Type and ProviderID are set and the metadata stays at its default, so the choice rests
    // on the type and provider pair alone.
    config::JSONFetcher cfg;
    cfg.Type = c.type;
    cfg.ProviderID = c.provider;
    auto kind = initFetcher(cfg);
    // An empty string, not a null pointer, marks the error cases, so testing the first character
    // is enough.
    if (*c.fetcher == '\0') {
      ASSERT_FALSE(kind.ok());
      EXPECT_EQ(kind.error().Message(), c.table_or_error);
      continue;
    }
    // An unexpected error ends the whole test here, before kind is dereferenced below.
    ASSERT_TRUE(kind.ok()) << kind.error().Message();
    EXPECT_EQ(kind->Fetcher->Name(), c.fetcher);
    EXPECT_EQ(kind->Record->TableName(), c.table_or_error);
  }
}

TEST(StateHashTest, IsTheMetadataTextInBase64) {
  // Stored in "_fetcher_state": a different text for the same metadata would rebuild every table
  // after an upgrade.
  const config::JSONFetcher daily = Fetcher(R"({"type":"stockbars","provider_id":"polygon",
      "should_keep_updated":true,"metadata":{"interval":"1Day","duration":86400000}})");
  // The expected text is fixed rather than recomputed, so any change in how metadata is serialized
  // fails here first.
  EXPECT_EQ(StateHash(daily), "eyJpbnRlcnZhbCI6IjFEYXkiLCJkdXJhdGlvbiI6ODY0MDAwMDB9");
  // Indexes and should_keep_updated are not part of it.
  EXPECT_EQ(StateHash(Fetcher(R"({"type":"stockbars","provider_id":"polygon",
      "should_keep_updated":false,"indexes":[["ticker"]],
      "metadata":{"interval":"1Day","duration":86400000}})")),
            StateHash(daily));
}

// A time stamp far from zero, so the case with LastUpdated at zero lies many bars in the past.
constexpr std::int64_t kLastRun = 1'700'000'000'000;  // Unix ms of the last successful run
// The staleness cases rest on this: exactly kDayMillis after the last run is still fresh, and one
// millisecond more is stale.
constexpr std::int64_t kDayMillis = 86'400'000;       // one bar of "1Day"

// Stored hashes may name these, replaced by the real state hashes before the call.
constexpr const char* kCurrent = "<hash of the configuration now>";
constexpr const char* kEdited = "<hash of the configuration before its interval was edited>";
constexpr const char* kShorter = "<hash of the configuration before its window grew>";

// The table shows the rules. Paused wins over everything, even a requested reload or stale data. A
// reload request otherwise gives ConfigChanged. A run that did not finish resumes unless its
// interval was edited, even if the window or the inputs changed. Without should_keep_updated, age
// alone never triggers a run. After a success, an edited interval or an unreadable stored hash
// gives ConfigChanged, a grown window gives SettingsChanged, and new inputs give
// DependencyUpdated.
TEST(NeedsUpdateTest, DecidesFromTheStoredStateAndTheConfiguration) {
  constexpr std::string_view kBarsBeforeEdit =
      R"({"type":"stockbars","provider_id":"polygon","should_keep_updated":true,
          "metadata":{"interval":"1Hour","duration":86400000}})";
  // Same interval as kBars but a one-day window instead of two weeks, so its hash differs from
  // kBars only in the window.
  constexpr std::string_view kBarsShorter =
      R"({"type":"stockbars","provider_id":"polygon","should_keep_updated":true,
          "metadata":{"interval":"1Day","duration":86400000}})";
  // kBars with another should_keep_updated, and with indexes.
  constexpr std::string_view kBarsNotKept =
      R"({"type":"stockbars","provider_id":"polygon","should_keep_updated":false,
          "metadata":{"interval":"1Day","duration":1209600000}})";
  // Differs from kBars only in its indexes, which StateHash ignores, so a state stored under kBars
  // still matches.
  constexpr std::string_view kBarsIndexed =
      R"({"type":"stockbars","provider_id":"polygon","should_keep_updated":true,
          "indexes":[["ticker","timestamp_ms"]],"metadata":{"interval":"1Day","duration":1209600000}})";
  // A state after a successful run with the current configuration and inputs "D".
  auto succeeded = [] {
    // Fields not set here keep their FetcherState defaults. The "never run" case passes {}
    // instead, leaving StateString empty.
    storage::FetcherState s;
    s.StateString = kCurrent;
    s.DependencyHash = "D";
    s.LastUpdated = kLastRun;
    return s;
  };
  // Copies a clean success and applies one lambda's edits, so each case lists only what differs
  // from that success.
  auto with = [&](auto change) {
    storage::FetcherState s = succeeded();
    change(s);
    return s;
  };
  const struct {
    const char* name;
    std::string_view cfg;
    storage::FetcherState state;
    // The hash of the inputs as they are now. A value other than the stored "D" means a producer
    // changed.
    std::string dependency_hash;
    // The clock handed to needsUpdate. Age is measured from LastUpdated to this value.
    std::int64_t now;
    UpdateReason want;
  } cases[] = {
      {"never run", kBars, {}, "D", kLastRun, UpdateReason::ConfigChanged},
      {"paused, even with a reload requested", kBars,
       with([](auto& s) { s.Paused = 1, s.ForceFullRefresh = 1; }), "D", kLastRun,
       UpdateReason::NoUpdateNeeded},
      {"paused while stale", kBars, with([](auto& s) { s.Paused = 1; }), "D",
       kLastRun + 2 * kDayMillis, UpdateReason::NoUpdateNeeded},
      {"reload requested", kBars, with([](auto& s) { s.ForceFullRefresh = 1; }), "D", kLastRun,
       UpdateReason::ConfigChanged},
      {"interrupted with the same configuration and inputs", kBars,
       with([](auto& s) { s.RunningStateHash = kCurrent, s.RunningDependencyHash = "D"; }), "D",
       kLastRun, UpdateReason::ResumeInterrupted},
      {"interrupted, interval edited since", kBars,
       with([](auto& s) { s.RunningStateHash = kEdited, s.RunningDependencyHash = "D"; }), "D",
       kLastRun, UpdateReason::ConfigChanged},
      {"interrupted, window grown since: continued", kBars,
       with([](auto& s) { s.RunningStateHash = kShorter, s.RunningDependencyHash = "D"; }), "D",
       kLastRun, UpdateReason::ResumeInterrupted},
      {"interrupted, inputs changed since: continued", kBars,
       with([](auto& s) { s.RunningStateHash = kCurrent, s.RunningDependencyHash = "D0"; }), "D",
       kLastRun, UpdateReason::ResumeInterrupted},
      {"failed after a rebuild's reset, an earlier success had another interval", kBars,
       with([](auto& s) { s.StateString = kEdited, s.RunningStateHash = kCurrent; }), "D", kLastRun,
       UpdateReason::ResumeInterrupted},
      {"succeeded, not kept updated, long ago", kBarsNotKept, succeeded(), "D",
       kLastRun + 365 * kDayMillis, UpdateReason::NoUpdateNeeded},
      {"succeeded, not kept updated, interval edited", kBarsNotKept,
       with([](auto& s) { s.StateString = kEdited; }), "D", kLastRun, UpdateReason::ConfigChanged},
      {"succeeded, not kept updated, inputs changed", kBarsNotKept, succeeded(), "D1", kLastRun,
       UpdateReason::DependencyUpdated},
      {"exactly one bar old", kBars, succeeded(), "D", kLastRun + kDayMillis,
       UpdateReason::NoUpdateNeeded},
      {"one bar and a millisecond old", kBars, succeeded(), "D", kLastRun + kDayMillis + 1,
       UpdateReason::DataStale},
      {"succeeded at time zero, now far later", kBars, with([](auto& s) { s.LastUpdated = 0; }),
       "D", kLastRun, UpdateReason::DataStale},
      {"interval edited since success", kBars, with([](auto& s) { s.StateString = kEdited; }), "D",
       kLastRun, UpdateReason::ConfigChanged},
      {"window grown since success", kBars, with([](auto& s) { s.StateString = kShorter; }), "D",
       kLastRun, UpdateReason::SettingsChanged},
      {"inputs changed since success", kBars, succeeded(), "D1", kLastRun,
       UpdateReason::DependencyUpdated},
      {"stored hash unreadable", kBars, with([](auto& s) { s.StateString = "not a hash"; }), "D",
       kLastRun, UpdateReason::ConfigChanged},
      {"only the indexes changed", kBarsIndexed, succeeded(), "D", kLastRun,
       UpdateReason::NoUpdateNeeded},
  };
  const std::string current = StateHash(Fetcher(kBars));
  const std::string edited = StateHash(Fetcher(kBarsBeforeEdit));
  const std::string shorter = StateHash(Fetcher(kBarsShorter));
  // If editing the interval left the hash unchanged, the "edited" cases could not be told from the
  // current ones and would test nothing.
  ASSERT_NE(current, edited);
  // Strings that match none of the three, such as "D" or "not a hash", pass through unchanged.
  auto resolve = [&](std::string& hash) {
    if (hash == kCurrent) hash = current;
    if (hash == kEdited) hash = edited;
    if (hash == kShorter) hash = shorter;
  };
  for (const auto& c : cases) {
    // Copies the case's state into a fresh RuntimeFetcher, so resolving hashes never touches the
    // const cases array.
    RuntimeFetcher fetcher{Fetcher(c.cfg), c.state};
    resolve(fetcher.State.StateString);
    resolve(fetcher.State.RunningStateHash);
    // needsUpdate needs the type descriptor, and a null pointer means the type name is unknown to
    // fetchers.
    const auto* type = fetchers::FetcherForType(fetcher.Cfg.Type);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(needsUpdate(*type, fetcher, c.dependency_hash, c.now), c.want) << c.name;
  }
}

// Which edits rebuild a table, and which history-window change the stored bars are fitted to.
TEST(ChangeRulesTest, OnlyWhatChangesAStoredRowsMeaningRebuilds) {
  auto bars = [](const char* interval, std::int64_t duration) {
    // Doubled braces are fmt escapes for literal JSON braces, and the single {} pairs take the
    // arguments.
    return Fetcher(fmt::format(R"({{"type":"stockbars","provider_id":"polygon",
        "should_keep_updated":true,"metadata":{{"interval":"{}","duration":{}}}}})",
                               interval, duration));
  };
  auto list = [](int max_items) {
    return Fetcher(fmt::format(R"({{"type":"tickerslist","provider_id":"polygon",
        "should_keep_updated":true,"metadata":{{"specific_tickers":[],"maxItems":{}}}}})",
                               max_items));
  };
  const struct {
    const char* name;
    config::JSONFetcher stored, now;
    bool rebuilds, grew, shrank;
  } cases[] = {
      {"bars unchanged", bars("1Min", kDayMillis), bars("1Min", kDayMillis), false, false, false},
      {"bars interval", bars("1Min", kDayMillis), bars("5Min", kDayMillis), true, false, false},
      {"bars window grown", bars("1Min", kDayMillis), bars("1Min", 7 * kDayMillis), false, true,
       false},
      {"bars window shrunk", bars("1Min", 7 * kDayMillis), bars("1Min", kDayMillis), false, false,
       true},
      {"list edited", list(0), list(5), true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the older configuration is hashed, since both functions compare the configuration now
    // against a stored hash.
    const std::string stored = StateHash(c.stored);
    EXPECT_EQ(ChangeRebuildsTable(c.now, stored), c.rebuilds);
    // The first hash is the last success's and the second belongs to a run that did not finish.
    // Empty means there is no such run.
    const HistoryChange history = HistoryChangeSince(c.now, {stored, ""});
    EXPECT_EQ(history.grew, c.grew);
    EXPECT_EQ(history.shrank, c.shrank);
  }
  // A run that did not finish under a third window counts too: here the table may lack the
  // older bars (that run trimmed them) and hold bars outside the window (the last success had
  // them).
  const HistoryChange both = HistoryChangeSince(
      bars("1Min", 3 * kDayMillis),
      {StateHash(bars("1Min", 7 * kDayMillis)), StateHash(bars("1Min", kDayMillis))});
  // Worked through: the 3-day window is wider than the unfinished run's 1 day, so the window grew.
  // It is narrower than the 7 days of the last success, so it also shrank.
  EXPECT_TRUE(both.grew);
  EXPECT_TRUE(both.shrank);
}

// The producer's successful runs move its dependents: held back until it has succeeded with its
// current metadata, updated once that metadata changed and succeeded again.
TEST(DependencyTest, ProducerRunsHoldBackAndInvalidateDependents) {
  // Both fetchers start with empty states, as if neither has ever run.
  RuntimeFetchers fetchers{{"tickerslistpolygon", {Fetcher(kTickers), {}}},
                           {"stockbarspolygon", {Fetcher(kBars), {}}}};
  qv::testing::LogCapture capture;
  const DependencyMap deps = buildDependencyMap(fetchers);
  // ElementsAre checks order, so tableProducers must iterate sorted by table name, and
  // polygon_stock_bars comes first.
  EXPECT_THAT(deps.tableProducers, ElementsAre(Pair("polygon_stock_bars", "stockbarspolygon"),
                                               Pair("polygon_tickers", "tickerslistpolygon")));
  // Only tables that someone reads appear here. The bars read the tickers table, and nothing reads
  // the bars.
  EXPECT_THAT(deps.dependentsByTable,
              ElementsAre(Pair("polygon_tickers", ElementsAre("stockbarspolygon"))));
  EXPECT_THAT(Messages(capture), ElementsAre("• Dependency map rebuilt."));

  RuntimeFetcher& tickers = fetchers.at("tickerslistpolygon");
  RuntimeFetcher& bars = fetchers.at("stockbarspolygon");
  // Dereferenced without an ok check, which relies on kBars being a valid stockbars/polygon pair.
  const storage::FetcherPersistable& bars_kind = *initFetcher(bars.Cfg)->Record;
  const auto& bars_type = *fetchers::FetcherForType("stockbars");
  auto ready = [&] { return areDependenciesReady(bars_kind, fetchers, deps); };
  auto reason = [&] {
    // The clock is fixed at kLastRun, the same time succeed stores, so age never decides here and
    // only hashes do.
    return needsUpdate(bars_type, bars, calculateDependencyHash(bars, fetchers, deps), kLastRun);
  };
  // Stores what a finished run would: the hash of its current configuration, its dependency hash
  // at this moment, and the run time.
  auto succeed = [&](RuntimeFetcher& f) {
    f.State.StateString = StateHash(f.Cfg);
    f.State.DependencyHash = calculateDependencyHash(f, fetchers, deps);
    f.State.LastUpdated = kLastRun;
  };
  const std::string postponed = "… Dependency polygon_tickers is not ready. Postponing.";

  // Tickers never ran: the bars wait, with the debug line.
  EXPECT_FALSE(ready());
  EXPECT_THAT(Messages(capture), ::testing::Contains(postponed));
  // The tickers fetcher reads no table, so its dependency hash is empty.
  EXPECT_EQ(calculateDependencyHash(tickers, fetchers, deps), "");

  succeed(tickers);
  EXPECT_TRUE(ready());
  // With a single producer, the bars' dependency hash is exactly that producer's stored
  // StateString.
  EXPECT_EQ(calculateDependencyHash(bars, fetchers, deps), tickers.State.StateString);
  succeed(bars);
  EXPECT_EQ(reason(), UpdateReason::NoUpdateNeeded);

  // A re-run with unchanged metadata keeps the bars' dependency hash.
  succeed(tickers);
  EXPECT_EQ(reason(), UpdateReason::NoUpdateNeeded);

  // The tickers' metadata changes: the bars wait for its run, then fit their stored series to
  // the new list rather than rebuild.
  tickers.Cfg = Fetcher(R"({"type":"tickerslist","provider_id":"polygon","should_keep_updated":true,
                            "metadata":{"specific_tickers":["AAPL"],"maxItems":0}})");
  // The tickers' stored StateString no longer matches the hash of their edited configuration, so
  // the bars count as not ready until the tickers succeed again.
  EXPECT_FALSE(ready());
  succeed(tickers);
  EXPECT_TRUE(ready());
  // Only the bars' inputs changed, not their own configuration, so the reason is DependencyUpdated
  // rather than ConfigChanged.
  EXPECT_EQ(reason(), UpdateReason::DependencyUpdated);
}

TEST(DependencyTest, TableWithoutProducerIsNeverReady) {
  // Only the bars are configured, so the tickers table they read has no producer at all.
  RuntimeFetchers fetchers{{"stockbarspolygon", {Fetcher(kBars), {}}}};
  const DependencyMap deps = buildDependencyMap(fetchers);
  // The capture starts after buildDependencyMap, so the map's own "rebuilt" line is not among the
  // expected messages.
  qv::testing::LogCapture capture;
  EXPECT_FALSE(areDependenciesReady(*initFetcher(Fetcher(kBars))->Record, fetchers, deps));
  // The configuration error is followed by one empty log line, and ElementsAre expects both lines
  // in this order.
  EXPECT_THAT(Messages(capture),
              ElementsAre("! Configuration Error: No fetcher found that produces dependency table "
                          "'polygon_tickers'.",
                          ""));
  // An input nobody produces contributes nothing.
  EXPECT_EQ(calculateDependencyHash(fetchers.at("stockbarspolygon"), fetchers, deps), "");
}

TEST(BuildRuntimeFetchersTest, JoinsTheConfigurationWithTheStoredStates) {
  qv::testing::TempDir dir;
  const base::ContextPtr ctx = base::Context::Background();
  auto storage = storage::SqliteStorage::Open(*ctx, (dir / "quorvane-database.db").string());
  ASSERT_TRUE(storage.ok()) << storage.error().Message();

  // Every field is set to a value other than its default, so comparing the whole struct shows that
  // no column was dropped.
  storage::FetcherState bars;
  bars.SourceID = "stockbarspolygon";
  bars.StateString = "S";
  bars.DependencyHash = "D";
  bars.RunningStateHash = "RS";
  bars.RunningDependencyHash = "RD";
  bars.LastUpdated = kLastRun;
  bars.ForceFullRefresh = 1;
  bars.Paused = 1;
  storage::FetcherState removed;  // a fetcher no longer configured
  removed.SourceID = "cryptopairspolygon";
  removed.StateString = "C";
  const storage::RowList<storage::FetcherState> rows({bars, removed});
  ASSERT_TRUE((*storage)->WriteDataToTable(*ctx, rows, storage::FetcherState::kTableName, {}).ok());

  config::JSONConfig config;
  config::JSONFetcher replaced = Fetcher(kBars);
  replaced.ShouldKeepUpdated = false;
  // replaced and the last entry share the source ID stockbarspolygon. The later entry must win,
  // even though replaced comes first.
  config.Fetchers = {replaced, Fetcher(kTickers), Fetcher(kBars)};
  auto built = buildRuntimeFetchers(*ctx, **storage, config);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  // The result holds only configured fetchers, so the stored cryptopairspolygon row is left out.
  ASSERT_THAT(*built, ElementsAre(Pair("stockbarspolygon", ::testing::_),
                                  Pair("tickerslistpolygon", ::testing::_)));
  // The later of two fetchers with one source ID wins; the stored row comes back whole.
  EXPECT_EQ(built->at("stockbarspolygon").Cfg, Fetcher(kBars));
  EXPECT_EQ(built->at("stockbarspolygon").State, bars);
  storage::FetcherState fresh;
  fresh.SourceID = "tickerslistpolygon";
  // With no stored row, the state is a default one with only SourceID filled in.
  EXPECT_EQ(built->at("tickerslistpolygon").State, fresh);

  (*storage)->Close();
  // Loading fails on the closed storage, and the error keeps the storage's failure as its cause.
  auto failed = buildRuntimeFetchers(*ctx, **storage, config);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Message(),
              ::testing::StartsWith("could not load fetcher states from DB: "));
  EXPECT_TRUE(failed.error().Cause().has_value());
}

}  // namespace
}  // namespace qv::controller
