/*
 * Runs the Polygon fetch functions against the loopback fake server from LoopbackTest. Each test
 * checks both the request targets the fake recorded and the rows handed to the page consumer.
 * Collected keeps every delivered page, so tests can compare page sizes and row totals with
 * FetchOutcome.Count. run() and runBars() clear the recorded requests first, so targets() shows
 * only that fetch's requests. The tests cover list fetches with filters and caps, option contract
 * walks, bar windows and pagination, and faults the fake injects into its pages.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "fetchers/engine/loopback_fixture.h"
#include "fetchers/kinds/polygon_fetch.h"

namespace qv::fetchers {
namespace {

using errors::CustomErrorKind;
using providers::FetcherCategory;

// Collects what a fetch hands on, page by page.
template <class Row>
struct Collected {
  // One inner vector per consumer call, kept in delivery order.
  std::vector<std::vector<Row>> pages;
  // The lambda captures this, so the Collected must outlive the fetch that uses its consumer.
  // Returning nullopt accepts every page.
  PageConsumer<Row> consumer() {
    return
        [this](const base::Context&, std::vector<Row> rows) -> std::optional<errors::CustomError> {
          pages.push_back(std::move(rows));
          return std::nullopt;
        };
  }
  // Flattens the pages in delivery order, so row order across pages can be checked.
  std::vector<Row> rows() const {
    std::vector<Row> all;
    for (const auto& page : pages) all.insert(all.end(), page.begin(), page.end());
    return all;
  }
  std::vector<std::size_t> sizes() const {
    std::vector<std::size_t> out;
    for (const auto& page : pages) out.push_back(page.size());
    return out;
  }
};

// Wall-clock milliseconds since the epoch; the bar tests set their windows relative to this
// moment.
std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class PolygonFetchTest : public testing::LoopbackTest {
 protected:
  // fake::Options goes to LoopbackTest's constructor, so subclasses such as
  // PolygonLargeUniverseTest can size the fake's data.
  explicit PolygonFetchTest(fake::Options options = {}) : LoopbackTest(options) {}
  void SetUp() override {
    LoopbackTest::SetUp();
    // The provider is made after the base fixture's SetUp has run.
    provider_ = polygon();
  }
  // Each target is the request's path and query as the fake recorded it.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& request : fake_.Requests()) out.push_back(request.target);
    return out;
  }
  // The first request of every walk (pages after the first carry a cursor).
  std::vector<std::string> firstPages() const {
    std::vector<std::string> out;
    // This relies on later pages of a walk carrying cursor= in their query, and first requests
    // never doing so.
    for (const auto& target : targets())
      if (target.find("cursor=") == std::string::npos) out.push_back(target);
    return out;
  }
  template <class Row>
  FetchOutcome run(const FetchFunction<Row>& fetch, Collected<Row>& out,
                   const config::FetcherMetadata& metadata, FetcherCategory category) {
    // Clearing first keeps requests from an earlier fetch in the same test out of targets().
    fake_.ClearRequests();
    // provider_ keeps ownership; the fetch gets only a raw pointer and the background context.
    return fetch(*base::Context::Background(), provider_.get(), out.consumer(), metadata, category);
  }
  template <class Bar>
  FetchOutcome runBars(const TimeBoundFetchFunction<Bar>& fetch, Collected<Bar>& out,
                       const config::TimeBoundOptions& options,
                       const config::FetcherMetadata& metadata = config::JSONStockBarsFetcherPG{}) {
    fake_.ClearRequests();
    return fetch(*base::Context::Background(), provider_.get(), options, out.consumer(), metadata,
                 FetcherCategory::PolygonStocks);
  }

  // A whole list fetch: its first request, and every row delivered and counted once, with the
  // market's prefix. Returns the rows.
  template <class Row>
  std::vector<Row> expectList(const FetchFunction<Row>& fetch,
                              const config::FetcherMetadata& metadata,
                              const std::string& first_target, const std::string& prefix) {
    Collected<Row> out;
    FetchOutcome outcome = run<Row>(fetch, out, metadata, FetcherCategory::PolygonStocks);
    // gtest evaluates the streamed message only on failure, so Err->Text() is dereferenced only
    // when Err holds a value.
    EXPECT_FALSE(outcome.Err.has_value()) << outcome.Err->Text();
    const auto rows = out.rows();
    EXPECT_FALSE(rows.empty()) << first_target;
    EXPECT_EQ(outcome.Count, static_cast<std::int64_t>(rows.size()));
    // The emptiness check avoids calling front() on an empty list when no request was sent.
    EXPECT_EQ(targets().empty() ? "" : targets().front(), first_target);
    // rfind(prefix, 0) == 0 tests whether the ticker starts with prefix; an empty prefix accepts
    // every ticker.
    for (const Row& row : rows) EXPECT_EQ(row.Ticker.rfind(prefix, 0), 0u) << row.Ticker;
    return rows;
  }

  std::shared_ptr<providers::APIProvider> provider_;
};

// Each list kind asks for active tickers with limit=1000 plus its own type or market filter. Query
// parameters appear in alphabetical order in every expected target.
TEST_F(PolygonFetchTest, ListsAskForTheirFixedFilters) {
  for (const PolygonTicker& row :
       expectList<PolygonTicker>(FetchPolygonTickers, config::JSONTickersListFetcherPG{},
                                 "/v3/reference/tickers?active=true&limit=1000&type=CS", "")) {
    EXPECT_EQ(row.Type, "CS");
    EXPECT_TRUE(row.Active);
  }
  expectList<PolygonIndex>(FetchPolygonIndices, config::JSONIndicesListFetcherPG{},
                           "/v3/reference/tickers?active=true&limit=1000&market=indices", "I:");
  expectList<PolygonForexPair>(FetchPolygonForexPairs, config::JSONForexPairsListFetcherPG{},
                               "/v3/reference/tickers?active=true&limit=1000&market=fx", "C:");
  expectList<PolygonCryptoPair>(FetchPolygonCryptoPairs, config::JSONCryptoPairsListFetcherPG{},
                                "/v3/reference/tickers?active=true&limit=1000&market=crypto", "X:");
  // Futures ignore specific tickers and read the current contracts endpoint.
  config::JSONFuturesListFetcherPG futures;
  // The expected futures target carries no ticker parameter, which shows this list is ignored.
  futures.SpecificTickers = std::vector<std::string>{"ESM6"};
  for (const PolygonFutureContract& contract :
       expectList<PolygonFutureContract>(FetchPolygonFuturesContracts, futures,
                                         "/futures/v1/contracts?active=true&limit=1000", "")) {
    EXPECT_TRUE(contract.AsOf.has_value()) << contract.Ticker;
    EXPECT_FALSE(contract.ProductCode.empty());
  }
}

// Specific tickers are trimmed, uppercased and given the I: prefix if it is missing. "spx" and "
// SPX " both become I:SPX and are walked once, the blank entry is dropped, and the colon is sent
// as %3A in the query.
TEST_F(PolygonFetchTest, SpecificIndicesAreWalkedOnceEachWithTheirPrefix) {
  config::JSONIndicesListFetcherPG meta;
  meta.SpecificTickers = std::vector<std::string>{"spx", "I:NDX", " SPX ", "  "};
  Collected<PolygonIndex> out;
  FetchOutcome outcome =
      run<PolygonIndex>(FetchPolygonIndices, out, meta, FetcherCategory::PolygonIndices);
  ASSERT_FALSE(outcome.Err.has_value()) << outcome.Err->Text();
  EXPECT_EQ(targets(),
            (std::vector<std::string>{
                "/v3/reference/tickers?active=true&limit=1000&market=indices&ticker=I%3ASPX",
                "/v3/reference/tickers?active=true&limit=1000&market=indices&ticker=I%3ANDX"}));
  for (const auto& row : out.rows()) EXPECT_TRUE(row.Ticker == "I:SPX" || row.Ticker == "I:NDX");
}

TEST_F(PolygonFetchTest, BrokenListPageEndsTheFetchWithTheKindsMessage) {
  // The fake answers the tickers path with status 200 but a malformed body.
  fake_.AddFault({"/v3/reference/tickers", fake::FaultKind::kMalformed, 200, 1});
  Collected<PolygonCryptoPair> out;
  FetchOutcome outcome =
      run<PolygonCryptoPair>(FetchPolygonCryptoPairs, out, config::JSONCryptoPairsListFetcherPG{},
                             FetcherCategory::PolygonCrypto);
  ASSERT_TRUE(outcome.Err.has_value());
  EXPECT_EQ(outcome.Err->Kind, CustomErrorKind::KindDecodeJSON);
  // The decode error carries the kind's own prefix, here for crypto pairs. No page reaches the
  // consumer, and the count stays 0.
  EXPECT_EQ(outcome.Err->Err->Message().rfind("unmarshal crypto pairs: ", 0), 0u);
  EXPECT_EQ(outcome.Count, 0);
  EXPECT_TRUE(out.pages.empty());
}

class PolygonLargeUniverseTest : public PolygonFetchTest {
 protected:
  PolygonLargeUniverseTest() : PolygonFetchTest(options()) {}
  static fake::Options options() {
    fake::Options o;
    // 3,000 tickers are more than two pages of 1,000, so a cap of 1,500 has to stop the walk
    // partway through.
    o.stock_tickers = 3'000;  // more than two pages of 1,000 active common stocks
    return o;
  }
};

TEST_F(PolygonLargeUniverseTest, CapCutsTheSecondPageAndEndsTheWalk) {
  config::JSONTickersListFetcherPG meta;
  // With a cap of 1,500 the first page delivers 1,000 rows and the second is cut to 500. The walk
  // then ends after two requests instead of asking for a third page.
  meta.MaxItems = 1500;
  Collected<PolygonTicker> out;
  FetchOutcome outcome =
      run<PolygonTicker>(FetchPolygonTickers, out, meta, FetcherCategory::PolygonStocks);
  ASSERT_FALSE(outcome.Err.has_value()) << outcome.Err->Text();
  EXPECT_EQ(outcome.Count, 1500);
  EXPECT_EQ(out.sizes(), (std::vector<std::size_t>{1000, 500}));
  EXPECT_EQ(targets().size(), 2u);
}

// ---- Option contracts ---------------------------------------------------------------------

TEST_F(PolygonFetchTest, OptionContractWalksFollowTheMetadata) {
  // Two contract types add no contract_type filter, while a single type does. as_of and
  // expired=true appear only when set. Each non-blank underlying is walked on its own after
  // trimming, and the blank entry still produces an unfiltered walk.
  const std::string list = "/v3/reference/options/contracts";
  struct Case {
    std::string name;
    config::JSONOptionsListFetcherPG meta;
    std::vector<std::string> walks;
  };
  // Builds default metadata and applies the given edit, so each case states only its changes.
  auto meta = [](auto edit) {
    config::JSONOptionsListFetcherPG m;
    edit(m);
    return m;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, {list + "?expired=false&limit=1000"}},
      {"two contract types",
       meta([](auto& m) {
         m.ContractTypes = std::vector<std::string>{"call", "put"};
       }),
       {list + "?expired=false&limit=1000"}},
      {"one contract type, expired, as of",
       meta([](auto& m) {
         m.ContractTypes = std::vector<std::string>{"put"};
         m.IncludeExpired = true;
         m.AsOf = "2030-01-02";
       }),
       {list + "?as_of=2030-01-02&contract_type=put&expired=true&limit=1000"}},
      {"underlyings, one blank",
       meta([](auto& m) {
         m.OnlyUnderlyings = std::vector<std::string>{" AAPL", "MSFT", "   "};
       }),
       {list + "?expired=false&limit=1000&underlying_ticker=AAPL",
        list + "?expired=false&limit=1000&underlying_ticker=MSFT",
        list + "?expired=false&limit=1000"}},
  };
  for (const Case& c : cases) {
    Collected<PolygonOptionContract> out;
    FetchOutcome outcome = run<PolygonOptionContract>(FetchPolygonOptionContracts, out, c.meta,
                                                      FetcherCategory::PolygonOptions);
    ASSERT_FALSE(outcome.Err.has_value()) << c.name << ": " << outcome.Err->Text();
    // Only first pages are compared, because later pages depend on the cursors the fake hands
    // back.
    EXPECT_EQ(firstPages(), c.walks) << c.name;
    EXPECT_GT(outcome.Count, 0) << c.name;
    for (const auto& contract : out.rows()) {
      EXPECT_NE(contract.ExpirationDateMS, 0) << contract.Ticker;
      // value_or(-1) turns an unparsable expiration date into a mismatch instead of an unchecked
      // value.
      EXPECT_EQ(contract.ExpirationDateMS, UTCDateMillis(contract.ExpirationDate).value_or(-1));
    }
  }
}

// The cap of 5 applies to each walk, so two underlyings give 10 rows: AAPL's walk first, then
// MSFT's.
TEST_F(PolygonFetchTest, EveryOptionWalkHasTheWholeCap) {
  config::JSONOptionsListFetcherPG meta;
  meta.OnlyUnderlyings = std::vector<std::string>{"AAPL", "MSFT"};
  meta.MaxItems = 5;
  Collected<PolygonOptionContract> out;
  FetchOutcome outcome = run<PolygonOptionContract>(FetchPolygonOptionContracts, out, meta,
                                                    FetcherCategory::PolygonOptions);
  ASSERT_FALSE(outcome.Err.has_value()) << outcome.Err->Text();
  EXPECT_EQ(outcome.Count, 10);
  const auto rows = out.rows();
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows.front().UnderlyingTicker, "AAPL");
  EXPECT_EQ(rows.back().UnderlyingTicker, "MSFT");
}

TEST_F(PolygonFetchTest, SingleContractsComeFirstThenTheWholeList) {
  // An unfiltered first fetch supplies a contract ticker that the fake is known to hold.
  Collected<PolygonOptionContract> listed;
  ASSERT_FALSE(run<PolygonOptionContract>(FetchPolygonOptionContracts, listed,
                                          config::JSONOptionsListFetcherPG{},
                                          FetcherCategory::PolygonOptions)
                   .Err.has_value());
  ASSERT_FALSE(listed.rows().empty());
  const std::string contract = listed.rows().front().Ticker;

  config::JSONOptionsListFetcherPG meta;
  // The padded ticker is trimmed and fetched by path before the whole list is walked, and the
  // blank entry is dropped. The single-contract page holds one row, so the count is 1 plus the
  // list's size.
  meta.OnlyContracts = std::vector<std::string>{" " + contract + " ", "   "};
  Collected<PolygonOptionContract> out;
  FetchOutcome outcome = run<PolygonOptionContract>(FetchPolygonOptionContracts, out, meta,
                                                    FetcherCategory::PolygonOptions);
  ASSERT_FALSE(outcome.Err.has_value()) << outcome.Err->Text();
  const auto walks = firstPages();
  ASSERT_EQ(walks.size(), 2u);
  EXPECT_EQ(walks[0], "/v3/reference/options/contracts/" + contract + "?expired=false&limit=1000");
  EXPECT_EQ(walks[1], "/v3/reference/options/contracts?expired=false&limit=1000");
  ASSERT_FALSE(out.pages.empty());
  ASSERT_EQ(out.pages.front().size(), 1u);
  EXPECT_EQ(out.pages.front().front().Ticker, contract);
  EXPECT_EQ(outcome.Count, 1 + static_cast<std::int64_t>(listed.rows().size()));

  // A slash is escaped in the path; the provider does not know that contract, and the error ends
  // the fetch before the list walk.
  meta.OnlyContracts = std::vector<std::string>{"O:BRK/B261218C00400000"};
  // The slash in the ticker is sent as %2F in the path. The unknown contract gives an HTTP status
  // error, and only that one request is made.
  Collected<PolygonOptionContract> unknown;
  outcome = run<PolygonOptionContract>(FetchPolygonOptionContracts, unknown, meta,
                                       FetcherCategory::PolygonOptions);
  ASSERT_TRUE(outcome.Err.has_value());
  EXPECT_EQ(outcome.Err->Kind, CustomErrorKind::KindHTTPStatus);
  EXPECT_EQ(targets(),
            (std::vector<std::string>{"/v3/reference/options/contracts/O:BRK%2FB261218C00400000"
                                      "?expired=false&limit=1000"}));
}

// ---- Bars ---------------------------------------------------------------------------------

TEST_F(PolygonFetchTest, BarRequestsNameTickerUnitAndWindow) {
  const std::int64_t to = nowMillis();
  // The window is ten days less one millisecond. from and to appear in the path as raw
  // milliseconds, and "5Min" becomes 5/minute.
  const std::int64_t from = to - 10LL * 24 * 3600 * 1000 + 1;
  config::TimeBoundOptions options{"AAPL", "5Min", from, to};
  Collected<PolygonStockBar> stocks;
  FetchOutcome outcome = runBars<PolygonStockBar>(FetchPolygonStockBars, stocks, options);
  ASSERT_FALSE(outcome.Err.has_value()) << outcome.Err->Text();
  EXPECT_EQ(targets().front(), "/v2/aggs/ticker/AAPL/range/5/minute/" + std::to_string(from) + "/" +
                                   std::to_string(to) + "?adjusted=true&limit=50000&sort=asc");
  const auto bars = stocks.rows();
  ASSERT_FALSE(bars.empty());
  EXPECT_EQ(outcome.Count, static_cast<std::int64_t>(bars.size()));
  // Bars must lie at or after from, arrive in strictly increasing time order, and carry positive
  // volume.
  for (std::size_t i = 0; i < bars.size(); ++i) {
    EXPECT_EQ(bars[i].Ticker, "AAPL");
    EXPECT_GE(bars[i].Timestamp, from);
    EXPECT_GT(bars[i].Volume, 0);
    if (i > 0) {
      EXPECT_GT(bars[i].Timestamp, bars[i - 1].Timestamp);
    }
  }

  // Index tickers keep their prefix in the path; index bars have no volume.
  Collected<PolygonIndexBar> index;
  // "1Day" becomes 1/day, and the index ticker keeps its colon unescaped in the path, unlike the
  // %3A used in list queries.
  outcome = runBars<PolygonIndexBar>(FetchPolygonIndexBars, index,
                                     config::TimeBoundOptions{"I:SPX", "1Day", from, to});
  ASSERT_FALSE(outcome.Err.has_value()) << outcome.Err->Text();
  EXPECT_EQ(targets().front().rfind("/v2/aggs/ticker/I:SPX/range/1/day/", 0), 0u);
  ASSERT_FALSE(index.rows().empty());
  EXPECT_EQ(index.rows().front().Volume, 0);
}

TEST_F(PolygonFetchTest, LongWindowsContinueOverNextPages) {
  // Three days of one-second crypto bars (less the thinly traded seconds) are more than one page
  // of 50,000 base bars.
  const std::int64_t to = nowMillis();
  const std::int64_t from = to - 3LL * 24 * 3600 * 1000;
  Collected<PolygonCryptoBar> out;
  FetchOutcome outcome = runBars<PolygonCryptoBar>(
      FetchPolygonCryptoBars, out, config::TimeBoundOptions{"X:BTCUSD", "1Sec", from, to});
  ASSERT_FALSE(outcome.Err.has_value()) << outcome.Err->Text();
  // At least two pages must arrive, with exactly one request per delivered page.
  ASSERT_GE(out.pages.size(), 2u);
  EXPECT_EQ(targets().size(), out.pages.size());
  const auto bars = out.rows();
  EXPECT_EQ(outcome.Count, static_cast<std::int64_t>(bars.size()));
  for (std::size_t i = 1; i < bars.size(); ++i) ASSERT_GT(bars[i].Timestamp, bars[i - 1].Timestamp);
}

TEST_F(PolygonFetchTest, BarFetchesThatCannotStartSendNothing) {
  const std::int64_t to = nowMillis();
  Collected<PolygonStockBar> stocks;
  FetchOutcome outcome = runBars<PolygonStockBar>(
      FetchPolygonStockBars, stocks, config::TimeBoundOptions{"AAPL", "2Min", to - 1000, to});
  ASSERT_TRUE(outcome.Err.has_value());
  EXPECT_EQ(outcome.Err->Kind, CustomErrorKind::KindUnclassified);
  EXPECT_EQ(outcome.Err->Err->Message(), "Not a valid time resolution variant");

  Collected<PolygonOptionBar> options;
  // Option bars given stock-bar metadata fail the same way before any request.
  outcome = runBars<PolygonOptionBar>(FetchPolygonOptionBars, options,
                                      config::TimeBoundOptions{"O:X", "1Day", to - 1000, to},
                                      config::JSONStockBarsFetcherPG{});
  ASSERT_TRUE(outcome.Err.has_value());
  EXPECT_EQ(outcome.Err->Kind, CustomErrorKind::KindUnclassified);
  // The fake's requests are checked only for the option-bar run, since runBars cleared them before
  // it.
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(PolygonFetchTest, BrokenOrEmptyBarPages) {
  const std::int64_t to = nowMillis();
  // One week of hourly crypto bars.
  const config::TimeBoundOptions week{"X:BTCUSD", "1Hour", to - 7LL * 24 * 3600 * 1000, to};
  struct Case {
    fake::FaultKind fault;
    bool fails;
    bool bars;
  };
  // A delayed page still delivers bars without error. Null or empty results end the fetch without
  // error and with no pages, while malformed or truncated pages fail.
  const Case cases[] = {
      {fake::FaultKind::kAggsDelayed, false, true},
      {fake::FaultKind::kAggsNullResults, false, false},
      {fake::FaultKind::kAggsEmptyResults, false, false},
      {fake::FaultKind::kMalformed, true, false},
      {fake::FaultKind::kTruncate, true, false},
  };
  for (const Case& c : cases) {
    // Clearing faults keeps each case to its own injected fault.
    fake_.ClearFaults();
    fake_.AddFault({"/v2/aggs", c.fault, 200, 0});
    Collected<PolygonCryptoBar> out;
    FetchOutcome outcome = runBars<PolygonCryptoBar>(FetchPolygonCryptoBars, out, week);
    EXPECT_EQ(outcome.Err.has_value(), c.fails) << static_cast<int>(c.fault);
    EXPECT_EQ(!out.pages.empty(), c.bars) << static_cast<int>(c.fault);
    // The decode kind and message prefix are checked only for the malformed case.
    if (c.fails && outcome.Err && c.fault == fake::FaultKind::kMalformed) {
      EXPECT_EQ(outcome.Err->Kind, CustomErrorKind::KindDecodeJSON);
      EXPECT_EQ(outcome.Err->Err->Message().rfind("unmarshal crypto bars: ", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace qv::fetchers
