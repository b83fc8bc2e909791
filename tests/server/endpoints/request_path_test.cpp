/*
 * Table-driven checks of two path helpers. tail returns what follows a prefix, with the slashes
 * around it dropped. parseChronoPath splits a /chronological/ path into a source id and a ticker
 * and percent-decodes them once more.
 */
#include "server/endpoints/request_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv::endpoints {
namespace {

TEST(TailTest, RestAfterThePrefixWithoutSlashes) {
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  // Only leading and trailing runs of slashes are dropped, and interior ones stay (a/b). A missing
  // prefix, or a rest made only of slashes, gives nullopt.
  const Case cases[] = {
      {"/standard/stockbarspolygon", "stockbarspolygon"},
      {"/standard/stockbarspolygon/", "stockbarspolygon"},
      {"/standard///stockbarspolygon//", "stockbarspolygon"},
      {"/standard/a/b", "a/b"},
      {"/standard/", std::nullopt},
      {"/standard////", std::nullopt},
      {"/standard", std::nullopt},
      {"/chronological/x", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> got = tail(c.path, "/standard/");
    // Copies the view into a string, so that nullopt and a found value compare against the
    // expected optional.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want) << c.path;
  }
}

TEST(ParseChronoPathTest, SourceIdAndTickerDecodedOnceMore) {
  struct Case {
    std::string path;
    bool ok;
    std::string source_id;
    std::string ticker;
  };
  // Exactly two non-empty segments must follow the prefix. An empty middle segment, a third
  // segment, or a malformed escape (truncated, non-hex, or a bare %) refuses the path. A leading
  // double slash fails because the prefix then no longer matches, while extra slashes after the
  // prefix are tolerated.
  const Case cases[] = {
      {"/chronological/stockbarspolygon/AAPL", true, "stockbarspolygon", "AAPL"},
      {"//chronological/stockbarspolygon/AAPL", false, "", ""},
      {"/chronological//stockbarspolygon/AAPL/", true, "stockbarspolygon", "AAPL"},
      {"/chronological/src/BRK%2EB", true, "src", "BRK.B"},
      {"/chronological/src/A%2fB", true, "src", "A/B"},  // "%252f" in the request target
      {"/chronological/src/A+B", true, "src", "A+B"},
      {"/chronological/src/X:BTCUSD", true, "src", "X:BTCUSD"},
      {"/chronological/src", false, "", ""},
      {"/chronological/src/a/b", false, "", ""},
      {"/chronological/src//AAPL", false, "", ""},
      {"/chronological/", false, "", ""},
      {"/chronological/src/A%2", false, "", ""},
      {"/chronological/src/A%zzB", false, "", ""},
      {"/chronological/src/100%", false, "", ""},
  };
  for (const Case& c : cases) {
    const std::optional<ChronoPath> got = parseChronoPath(c.path);
    ASSERT_EQ(got.has_value(), c.ok) << c.path;
    if (!got) continue;
    EXPECT_EQ(got->source_id, c.source_id) << c.path;
    EXPECT_EQ(got->ticker, c.ticker) << c.path;
  }
}

}  // namespace
}  // namespace qv::endpoints
