/*
 * Checks that runAllValidations groups dependency-graph and index problems by source id, and that
 * printValidationErrors logs them. Each case builds the runtime set from its config fetchers,
 * derives the dependency map, and may replace the map's table producers. Replacing the producers
 * lets real kinds, which never form a cycle, stand for configurations that would. Per fetcher,
 * graph messages come before index messages and only the first bad index is reported. Fetchers
 * that are configured but not in the runtime set are not index-checked.
 */
#include "controller/validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/controller_test_util.h"
#include "support/log_capture.h"

namespace qv::controller {
namespace {

using ::testing::ElementsAre;
using testing::Fetcher;
using ::testing::IsEmpty;
using testing::kBars;
using testing::kTickers;
using testing::Messages;
using ::testing::Pair;

// Both use provider polygon. In the third and fourth cases the tables they read are mapped onto
// other fetchers.
constexpr std::string_view kIndexBars =
    R"({"type":"indicesbars","provider_id":"polygon","should_keep_updated":true,
        "metadata":{"interval":"1Day","duration":86400000}})";
constexpr std::string_view kOptionBars =
    R"({"type":"optionbars","provider_id":"polygon","should_keep_updated":true,
        "metadata":{"interval":"1Day","duration":86400000}})";

config::JSONFetcher withIndexes(std::string_view json, std::vector<config::IndexColumns> indexes) {
  config::JSONFetcher fetcher = Fetcher(json);
  fetcher.Indexes = std::move(indexes);
  return fetcher;
}

// The exact missing-dependency text, shared by several cases.
std::string missing(const std::string& table) {
  return "missing dependency: requires table '" + table +
         "', which is not produced by any active fetcher";
}

TEST(ValidationTest, ReportsGraphAndIndexProblemsPerFetcher) {
  // Real kinds form no cycle; the rigged producer tables stand for a configuration whose kinds
  // would, the way the walk sees it.
  using Producers = std::map<std::string, std::string>;
  // In the first-bad-index case, {"nope"} is also invalid but goes unreported, and "ticker" in two
  // indexes is allowed.
  const struct {
    const char* name;
    std::vector<config::JSONFetcher> fetchers;
    std::optional<Producers> producers;  // instead of the real ones
    // Keyed by source id, for example kBars gives "stockbarspolygon", with each fetcher's messages
    // in order.
    ValidationErrors want;
  } cases[] = {
      {"a producer and its reader with valid indexes",
       {withIndexes(kTickers, {{"ticker"}, {"ticker", "name"}, {}}),
        withIndexes(kBars, {{"ticker", "timestamp_ms"}, {"ticker"}})},
       {},
       {}},
      {"bars without a tickers list",
       {Fetcher(kBars)},
       {},
       {{"stockbarspolygon", {missing("polygon_tickers")}}}},
      {"a missing input upstream reaches every reader, and is not mistaken for a cycle",
       {Fetcher(kBars), Fetcher(kOptionBars), Fetcher(kIndexBars)},
       Producers{{"polygon_option_contracts", "stockbarspolygon"},
                 {"polygon_indices", "stockbarspolygon"}},
       {{"indicesbarspolygon", {missing("polygon_tickers")}},
        {"optionbarspolygon", {missing("polygon_tickers")}},
        {"stockbarspolygon", {missing("polygon_tickers")}}}},
      {"a cycle of two",
       {Fetcher(kBars), Fetcher(kOptionBars)},
       Producers{{"polygon_tickers", "optionbarspolygon"},
                 {"polygon_option_contracts", "stockbarspolygon"}},
       {{"optionbarspolygon",
         {"circular dependency detected: optionbarspolygon -> stockbarspolygon -> "
          "optionbarspolygon"}},
        {"stockbarspolygon",
         {"circular dependency detected: stockbarspolygon -> optionbarspolygon -> "
          "stockbarspolygon"}}}},
      {"a fetcher reading itself",
       {Fetcher(kBars)},
       Producers{{"polygon_tickers", "stockbarspolygon"}},
       {{"stockbarspolygon",
         {"circular dependency detected: stockbarspolygon -> stockbarspolygon"}}}},
      {"a producer that is not configured",
       {Fetcher(kBars)},
       Producers{{"polygon_tickers", "tickerslistpolygon"}},
       {{"stockbarspolygon", {"fetcher configuration not found"}}}},
      {"a repeated column",
       {withIndexes(kTickers, {{"ticker", "ticker"}})},
       {},
       {{"tickerslistpolygon", {R"(duplicate column "ticker" in index definition)"}}}},
      {"the first bad index only; a column may recur across indexes",
       {withIndexes(kTickers, {{"ticker"}, {"ticker", "volume\"x"}, {"nope"}})},
       {},
       {{"tickerslistpolygon", {R"(invalid index column "volume\"x")"}}}},
      {"graph message before index message",
       {withIndexes(kBars, {{"open", "open"}})},
       {},
       {{"stockbarspolygon",
         {missing("polygon_tickers"), R"(duplicate column "open" in index definition)"}}}},
  };
  for (const auto& c : cases) {
    config::JSONConfig config;
    config.Fetchers = c.fetchers;
    RuntimeFetchers fetchers;
    // The runtime entry pairs each config fetcher with an empty second member.
    for (const auto& f : c.fetchers) fetchers[config::GetSourceID(f)] = {f, {}};
    DependencyMap deps = buildDependencyMap(fetchers);
    // The override replaces the whole producer map. A table left out of it, such as
    // polygon_tickers in the third case, has no producer, so bars report it missing, and readers
    // of the bars' tables get the same message.
    if (c.producers) deps.tableProducers = *c.producers;
    EXPECT_EQ(runAllValidations(fetchers, config, deps), c.want) << c.name;
  }
}

// Only the config holds the fetcher with the bad index {"nope"}; with an empty runtime set nothing
// is reported.
TEST(ValidationTest, IndexesOfFetchersOutsideTheRuntimeSetAreNotChecked) {
  config::JSONConfig config;
  config.Fetchers = {withIndexes(kTickers, {{"nope"}})};
  EXPECT_THAT(runAllValidations({}, config, {}), IsEmpty());
}

TEST(PrintValidationErrorsTest, PrintsEveryFetcherAndMessage) {
  qv::testing::LogCapture capture;
  // Fetchers print in map order, each followed by its messages. Every line after the first is
  // prefixed with "!" and indented by level, and a closing line ends the report.
  printValidationErrors(
      {{"optionbarspolygon", {"first", "second"}}, {"stockbarspolygon", {"third"}}});
  EXPECT_THAT(Messages(capture),
              ElementsAre("✖ CONFIG ERROR: One or more fetchers have validation errors:",
                          "!   - Fetcher 'optionbarspolygon':", "!     - first", "!     - second",
                          "!   - Fetcher 'stockbarspolygon':", "!     - third",
                          "! The application will not run until the config is fixed."));
}

}  // namespace
}  // namespace qv::controller
