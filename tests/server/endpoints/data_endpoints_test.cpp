/*
 * Checks the answers of GET /standard/ and /chronological/ against the fixture's loopback server
 * and database file. Each Case is a target with the exact status, content type and body it must
 * get, and ExpectAnswers sends the cases in order, each on a fresh connection. The cases cover
 * routing, the registration lookup, the format and numeric parameter checks in the order they
 * fail, answers with real rows, and tables that do not exist yet.
 */
#include "server/endpoints/data_endpoints.h"

#include <gtest/gtest.h>

#include <string>

#include "endpoint_fixture.h"
#include "log/logger.h"
#include "support/log_capture.h"

namespace qv::endpoints::testing {
namespace {

// Plain-text 404 body for a path without a usable source or ticker.
constexpr std::string_view kNotFound = "404 page not found\n";
constexpr std::string_view kNotRegistered =
    "No fetcher with that sourceID is registered in your Quorvane application\n";
constexpr std::string_view kBadFormat = "format must be 'json' or 'csv'\n";

// content_type points at the fixture's static constants, so a view is enough.
struct Case {
  std::string target;
  int status;
  std::string_view content_type;
  std::string body;
};

class DataEndpointsTest : public EndpointTest {
 protected:
  // Cases run in the given order against the same server and tables; each failure names its
  // target.
  void ExpectAnswers(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      const qv::testing::HttpResponse response = Get(c.target);
      EXPECT_EQ(response.status, c.status) << c.target;
      EXPECT_EQ(response.Header("content-type").value_or(""), c.content_type) << c.target;
      EXPECT_EQ(response.body, c.body) << c.target;
    }
  }
};

TEST_F(DataEndpointsTest, StandardAnswersTheLatestRowsOrItsFirstFailingCheck) {
  FillTables();
  StartServer();
  // Newest first across all tickers, by timestamp: 9, 6, 5, 3, 1.
  const std::string all_bars = "[" + BarJson("AAPL", 9) + "," + BarJson("MSFT", 6) + "," +
                               BarJson("AAPL", 5) + "," + BarJson("A/B", 3) + "," +
                               BarJson("AAPL", 1) + "]";
  // max_items keeps the newest rows, so two gives AAPL at 9 and MSFT at 6.
  const std::string latest_two = "[" + BarJson("AAPL", 9) + "," + BarJson("MSFT", 6) + "]";
  const std::string positive = "max_items must be a positive integer\n";
  // An empty format or max_items acts as absent, "%2B2" decodes to +2 and is accepted, format
  // ignores case, 100000000 is the largest max_items, and a value too big for an integer is
  // rejected as not positive rather than too large.
  ExpectAnswers({
      {"/standard/", 404, kText, std::string(kNotFound)},
      {"/standard///", 404, kText, std::string(kNotFound)},
      {"/standard/nosuchpolygon", 404, kText, std::string(kNotRegistered)},
      // The registration is checked before the parameters.
      {"/standard/nosuchpolygon?format=xml&max_items=0", 404, kText, std::string(kNotRegistered)},
      {"/standard/stockbarspolygon", 200, kJson, all_bars},
      {"/standard/stockbarspolygon/", 200, kJson, all_bars},
      {"/standard/stockbarspolygon?format=&max_items=", 200, kJson, all_bars},
      {"/standard/stockbarspolygon?max_items=2", 200, kJson, latest_two},
      {"/standard/stockbarspolygon?max_items=%2B2", 200, kJson, latest_two},
      {"/standard/stockbarspolygon?max_items=100000000", 200, kJson, all_bars},
      {"/standard/stockbarspolygon?format=CSV&max_items=2", 200, kCsv,
       std::string(kBarHeader) + BarCsv("AAPL", 9) + BarCsv("MSFT", 6)},
      {"/standard/stockbarspolygon?format=xml", 400, kText, std::string(kBadFormat)},
      {"/standard/stockbarspolygon?format=xml&max_items=0", 400, kText, std::string(kBadFormat)},
      {"/standard/stockbarspolygon?max_items=0", 400, kText, positive},
      {"/standard/stockbarspolygon?max_items=-5", 400, kText, positive},
      {"/standard/stockbarspolygon?max_items=ten", 400, kText, positive},
      {"/standard/stockbarspolygon?max_items=2.0", 400, kText, positive},
      {"/standard/stockbarspolygon?max_items=99999999999999999999", 400, kText, positive},
      {"/standard/stockbarspolygon?max_items=100000001", 400, kText, "max_items too large\n"},
      // A list has no time column: its newest rows are the last inserted.
      {"/standard/tickerslistpolygon?format=csv&max_items=1", 200, kCsv,
       std::string(kTickerHeader) + "MSFT,Name of MSFT,,,,,1,,,,,,,2024-01-02 03:04:05\n"},
  });
}

TEST_F(DataEndpointsTest, ChronologicalAnswersOneSeriesOrItsFirstFailingCheck) {
  FillTables();
  StartServer();
  const std::string bars = "/chronological/stockbarspolygon/";
  // With no ticker, an extra segment or a bad percent escape the path is 404. Format has no
  // default here, and rows come oldest first. A to_when of 2^63 overflows and gets the same
  // message as a negative value.
  ExpectAnswers({
      {"/chronological/", 404, kText, std::string(kNotFound)},
      {"/chronological/stockbarspolygon", 404, kText, std::string(kNotFound)},
      {bars + "AAPL/extra?format=json", 404, kText, std::string(kNotFound)},
      {"/chronological/nosuchpolygon/AAPL?format=json", 404, kText, std::string(kNotRegistered)},
      // A list fails before its missing format is looked at.
      {"/chronological/tickerslistpolygon/AAPL", 400, kText,
       "This sourceID is not time-series/chronological\n"},
      {bars + "AAPL", 400, kText, std::string(kBadFormat)},
      {bars + "AAPL?format=xml", 400, kText, std::string(kBadFormat)},
      {bars + "AAPL?format=json", 200, kJson,
       "[" + BarJson("AAPL", 1) + "," + BarJson("AAPL", 5) + "," + BarJson("AAPL", 9) + "]"},
      {bars + "AAPL?format=Csv&from_when=2", 200, kCsv,
       std::string(kBarHeader) + BarCsv("AAPL", 5) + BarCsv("AAPL", 9)},
      // Both ends are included.
      {bars + "AAPL?format=json&from_when=5&to_when=5", 200, kJson, "[" + BarJson("AAPL", 5) + "]"},
      {bars + "AAPL?format=json&from_when=1&to_when=8", 200, kJson,
       "[" + BarJson("AAPL", 1) + "," + BarJson("AAPL", 5) + "]"},
      // The ticker matches exactly, case included.
      {bars + "aapl?format=json", 200, kJson, "[]"},
      // "%252F" arrives as "%2F" in the decoded path and names the ticker "A/B".
      {bars + "A%252FB?format=json", 200, kJson, "[" + BarJson("A/B", 3) + "]"},
      {bars + "A%25zz?format=json", 404, kText, std::string(kNotFound)},
      {bars + "AAPL?format=json&from_when=abc", 400, kText,
       "from_when must be unix milliseconds >= 0\n"},
      {bars + "AAPL?format=json&from_when=-1", 400, kText,
       "from_when must be unix milliseconds >= 0\n"},
      {bars + "AAPL?format=json&to_when=9223372036854775808", 400, kText,
       "to_when must be unix milliseconds >= 0\n"},
      {bars + "AAPL?format=json&from_when=5&to_when=4", 400, kText,
       "to_when must be >= from_when\n"},
  });
}

// Until a fetcher has run its table does not exist: its data is empty, not an error.
TEST_F(DataEndpointsTest, TableNotYetCreatedAnswersAnEmptyResult) {
  // No FillTables: neither table exists.
  StartServer();
  // Captures info and above while the requests run.
  const qv::testing::LogCapture log(qv::log::kInfo);
  // Both formats answer an empty result: "[]" in JSON and the header alone in CSV.
  ExpectAnswers({
      {"/standard/stockbarspolygon", 200, kJson, "[]"},
      {"/standard/stockbarspolygon?format=csv", 200, kCsv, std::string(kBarHeader)},
      {"/standard/tickerslistpolygon?format=csv", 200, kCsv, std::string(kTickerHeader)},
      {"/chronological/stockbarspolygon/AAPL?format=json", 200, kJson, "[]"},
      {"/chronological/stockbarspolygon/AAPL?format=csv", 200, kCsv, std::string(kBarHeader)},
  });
  // A table not yet created is not logged as a problem at info or above.
  EXPECT_EQ(log.Text(), "");
}

}  // namespace
}  // namespace qv::endpoints::testing
