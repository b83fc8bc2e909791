/*
 * Tests ProcessAlphaVantageTickers, which turns a listing CSV body into a page of
 * AlphaVantageTicker rows or a decode error, and FetchAlphaVantageTickers, which fetches the
 * active listing through the fake provider and stores it. The parameterized cases pass a body and
 * an optional symbol filter, then compare the kept symbols in row order. The error tests first run
 * CsvReader over the same body and expect the processor to report that reader's own message. The
 * fetch tests use AlphaVantageStoreTest to inspect the requests sent, the rows stored and the
 * MaxItems cap.
 */
#include "fetchers/kinds/alphavantage_tickers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "alphavantage_fixture.h"
#include "fetchers/kinds/csv_reader.h"

namespace qv::fetchers {
namespace {

using errors::CustomErrorKind;
using Symbols = std::vector<std::string>;

// Header row of the listing CSV; cases prepend it so that only data rows can become tickers.
constexpr const char* kTickersHeader =
    "symbol,name,exchange,assetType,ipoDate,delistingDate,status\n";

// Reduces tickers to their symbols in row order, so a case checks both which rows were kept and
// their order.
Symbols symbolsOf(const std::vector<AlphaVantageTicker>& tickers) {
  Symbols symbols;
  for (const AlphaVantageTicker& ticker : tickers) symbols.push_back(ticker.Symbol);
  return symbols;
}

TEST(AlphaVantageTickersProcessorTest, ReadsTheListingFieldsAsTheyAre) {
  // The fixture uses CRLF line endings; Status must still compare equal to "Active", so the
  // carriage return never reaches the last field.
  auto page = ProcessAlphaVantageTickers(
      testing::ReadTestdata("listing_status_active_first_rows_crlf.csv"));
  ASSERT_FALSE(page.Err.has_value()) << page.Err->Text();
  EXPECT_EQ(symbolsOf(page.Rows), (Symbols{"A", "AA", "AAA", "AAAU"}));
  AlphaVantageTicker expected;
  expected.Symbol = "AAA";
  expected.Name = "AXS First Priority CLO Bond ETF";
  expected.Exchange = "NYSE ARCA";
  expected.AssetType = "ETF";
  expected.IPODate = "2020-09-09";
  // The literal text "null" is kept as it is, not turned into an empty string.
  expected.DelistingDate = "null";
  expected.Status = "Active";
  EXPECT_EQ(page.Rows[2], expected);
  // The listing arrives as one response, so there is no next page to follow.
  EXPECT_TRUE(page.Page.GetNextURL().empty());
}

struct ListingCase {
  const char* name;
  std::string body;
  // When set, only rows whose symbol is in the set are kept; std::nullopt keeps every row.
  std::optional<std::unordered_set<std::string>> only;
  Symbols symbols;
};
// Lets gtest print a failing case by its name instead of by its bytes.
void PrintTo(const ListingCase& c, std::ostream* os) {
  *os << c.name;
}

class AlphaVantageListingCaseTest : public ::testing::TestWithParam<ListingCase> {};

TEST_P(AlphaVantageListingCaseTest, KeepsTheRowsItShould) {
  const ListingCase& c = GetParam();
  // Passes the filter set by pointer, or nullptr when the case has none.
  auto page = ProcessAlphaVantageTickers(c.body, c.only ? &*c.only : nullptr);
  ASSERT_FALSE(page.Err.has_value()) << page.Err->Text();
  EXPECT_EQ(symbolsOf(page.Rows), c.symbols);
}

// Three rows that differ only in symbol: AAPLX shows that a filter is not a prefix match, and
// "aapl" shows that case matters.
const std::string kRows =
    "AAPL,Apple Inc,NASDAQ,Stock,1980-12-12,null,Active\n"
    "AAPLX,Apple Fund,NASDAQ,ETF,2020-01-02,null,Active\n"
    "aapl,lower,NASDAQ,Stock,2020-01-02,null,Active\n";

// In SixFieldRowSkippedAndLaterRowsRead, the short BB row is dropped without failing the page,
// while C, which has an eighth field, is still kept. The lower-case case cuts the body before the
// "aapl" row, leaving AAPL and AAPLX; since the filter "aapl" matches neither, no row is kept. The
// last lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Listings, AlphaVantageListingCaseTest,
    ::testing::Values(ListingCase{"Empty", "", std::nullopt, {}},
                      ListingCase{"HeaderOnly", kTickersHeader, std::nullopt, {}},
                      ListingCase{"SixFieldRowSkippedAndLaterRowsRead",
                                  std::string(kTickersHeader) +
                                      "A,Agilent,NYSE,Stock,1999-11-18,null,Active\n"
                                      "BB,Short Row,NYSE,Stock,2000-01-01,null\n"
                                      "C,Citigroup,NYSE,Stock,1986-10-29,null,Active,extra\n",
                                  std::nullopt,
                                  {"A", "C"}},
                      ListingCase{"SpecificTickerMatchesExactly",
                                  std::string(kTickersHeader) + kRows,
                                  std::unordered_set<std::string>{"AAPL"},
                                  {"AAPL"}},
                      ListingCase{"SpecificTickerInLowerCaseKeepsOnlyItsOwnSpelling",
                                  std::string(kTickersHeader) + kRows.substr(0, kRows.find("aapl")),
                                  std::unordered_set<std::string>{"aapl"},
                                  {}}),
    [](const ::testing::TestParamInfo<ListingCase>& info) { return std::string(info.param.name); });

// The two bodies are an unterminated quoted field and a quote inside an unquoted field.
TEST(AlphaVantageTickersProcessorTest, ReadErrorsFailThePageWithTheReadersError) {
  for (const std::string& body :
       {std::string(kTickersHeader) + "A,\"Agilent,NYSE\n",
        std::string(kTickersHeader) + "A,Agi\"lent,NYSE,Stock,x,null,Active\n"}) {
    CsvReader reader(body);
    base::Result<bool> read = reader.Next();
    while (read.ok() && *read) read = reader.Next();
    ASSERT_FALSE(read.ok());

    auto page = ProcessAlphaVantageTickers(body);
    ASSERT_TRUE(page.Err.has_value()) << body;
    EXPECT_EQ(page.Err->Kind, CustomErrorKind::KindDecodeCSV);
    EXPECT_EQ(page.Err->AddedMessage, "");
    // The page error wraps the reader's error unchanged, with no added message.
    EXPECT_EQ(page.Err->Err->Message(), read.error().Message());
    EXPECT_TRUE(page.Rows.empty());
  }
}

// `{}` reads as a one-field header and nothing else: without a check it would pass for an empty
// listing and empty the table.
TEST(AlphaVantageTickersProcessorTest, AJsonAnswerIsNotAListing) {
  // The second body begins with an empty line, so its first line is not the JSON.
  for (const char* body : {"{}", "\n{\"Information\": \"25 requests per day\"}"}) {
    auto page = ProcessAlphaVantageTickers(body);
    ASSERT_TRUE(page.Err.has_value()) << body;
    EXPECT_EQ(page.Err->Kind, CustomErrorKind::KindDecodeCSV);
  }
}

class AlphaVantageTickersFetchTest : public testing::AlphaVantageStoreTest {};

// NOSUCH is not in the listing, so only two of the three requested symbols are stored. All of them
// come from a single LISTING_STATUS request for active listings, with no request per symbol.
TEST_F(AlphaVantageTickersFetchTest, StoresTheActiveListingInOneRequest) {
  config::JSONTickersListFetcherAV meta;
  meta.SpecificTickers = {"MSFT", "AAPL", "NOSUCH"};
  FetchOutcome outcome =
      FetchAlphaVantageTickers(ctx(), alphaVantage().get(), Store<AlphaVantageTicker>(),
                               config::FetcherMetadata(meta), providers::FetcherCategory::AVStocks);
  ASSERT_FALSE(outcome.Err.has_value()) << outcome.Err->Text();
  EXPECT_EQ(outcome.Count, 2);

  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(fake_.Requests()[0].target,
            "/query?apikey=test-av-key&function=LISTING_STATUS&state=active");
  // The test expects the rows back ordered by symbol, which puts AAPL first.
  auto rows = Stored<AlphaVantageTicker>("symbol");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::get<std::string>(rows[0]["symbol"]), "AAPL");
  EXPECT_EQ(std::get<std::string>(rows[1]["symbol"]), "MSFT");
  EXPECT_EQ(std::get<std::string>(rows[1]["status"]), "Active");
  EXPECT_EQ(std::get<std::string>(rows[1]["delisting_date"]), "null");
  // updated_at is filled in on write, even though the listing has no such field.
  EXPECT_FALSE(std::get<std::string>(rows[1]["updated_at"]).empty());
}

// With no symbol filter, MaxItems alone limits the kept rows; both the returned count and the
// stored rows stop at 3.
TEST_F(AlphaVantageTickersFetchTest, MaxItemsCapsTheListing) {
  config::JSONTickersListFetcherAV meta;
  meta.MaxItems = 3;
  FetchOutcome outcome =
      FetchAlphaVantageTickers(ctx(), alphaVantage().get(), Store<AlphaVantageTicker>(),
                               config::FetcherMetadata(meta), providers::FetcherCategory::AVStocks);
  ASSERT_FALSE(outcome.Err.has_value()) << outcome.Err->Text();
  EXPECT_EQ(outcome.Count, 3);
  EXPECT_EQ(Stored<AlphaVantageTicker>("symbol").size(), 3u);
}

}  // namespace
}  // namespace qv::fetchers
