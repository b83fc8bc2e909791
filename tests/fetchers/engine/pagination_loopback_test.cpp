/*
 * Drives Pagination and its helpers against the loopback fake, recording what the consumer
 * receives and which request targets the fake saw. PaginationLoopbackTest serves 300 stock
 * tickers, and its walk helper pages the tickers list with the background context and the stocks
 * category. The tests cover cutting a page at the quota, skipping empty pages, and ending a walk
 * at the first error with the count so far. They also cover stopping on a repeated next address,
 * the per-ticker walks of fetchPolygonWithSpecificTickers, single-page kinds, adaptConsumer, and
 * sending the key on next links whose origin is spelled differently.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "fetchers/engine/pagination.h"
#include "loopback_fixture.h"
#include "support/log_capture.h"

namespace qv::fetchers {
namespace {

using errors::CustomErrorKind;
using providers::FetcherCategory;

// A minimal row of the tickers list; storable so that it can pass through adaptConsumer.
struct TickerRow final : storage::Persistable {
  std::string ticker;
  const storage::TableSchema& Schema() const override {
    using storage::ColumnType;
    // ticker is both the only column and the whole key.
    static const storage::TableSchema kSchema({{"ticker", ColumnType::kText, true}}, {"ticker"});
    return kSchema;
  }
  std::string TableName() const override { return "t"; }
  void Values(storage::ValueSink& out) const override { out.Add(ticker); }
};

struct TickersPage {
  std::string next_url;
  std::string GetNextURL() const { return next_url; }
};

// Reads the tickers list's JSON the same way as the engine fixture's decodePage, but fixed to
// TickerRow. at() throws if a result has no ticker.
ProcessedPage<TickersPage, TickerRow> decodeTickers(std::string_view body) {
  ProcessedPage<TickersPage, TickerRow> page;
  nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded()) {
    page.Err = errors::SignalError(CustomErrorKind::KindDecodeJSON, "", base::Error("not JSON"));
    return page;
  }
  page.Page.next_url = json.value("next_url", "");
  for (const auto& result : json.value("results", nlohmann::json::array())) {
    TickerRow row;
    row.ticker = result.at("ticker").get<std::string>();
    page.Rows.push_back(std::move(row));
  }
  return page;
}

// Records each page the consumer receives.
struct RecordingConsumer {
  // Holds one entry per consumer call, with that call's tickers in order.
  std::vector<std::vector<std::string>> pages;
  PageConsumer<TickerRow> Consumer() {
    // Captures this, so the RecordingConsumer must outlive every walk that uses the returned
    // consumer. The consumer never refuses a page.
    return [this](const base::Context&,
                  std::vector<TickerRow> rows) -> std::optional<errors::CustomError> {
      std::vector<std::string> tickers;
      for (const TickerRow& row : rows) tickers.push_back(row.ticker);
      pages.push_back(std::move(tickers));
      return std::nullopt;
    };
  }
  std::vector<std::size_t> Sizes() const {
    std::vector<std::size_t> sizes;
    for (const auto& page : pages) sizes.push_back(page.size());
    return sizes;
  }
};

class PaginationLoopbackTest : public testing::LoopbackTest {
 protected:
  PaginationLoopbackTest() : LoopbackTest(fakeOptions()) {}
  static fake::Options fakeOptions() {
    fake::Options options;
    // At 100 per page this is three full pages, enough for a quota of 250 to cut into the third.
    options.stock_tickers = 300;
    return options;
  }

  // Walks the tickers list from its first page. A max_items of 0 places no cap on the rows.
  FetchOutcome walk(const QueryValues& params, std::int64_t max_items,
                    const PageProcessor<TickersPage, TickerRow>& processor,
                    const PageConsumer<TickerRow>& consumer) {
    return Pagination<TickersPage, TickerRow>(*base::Context::Background(), provider_.get(),
                                              tickersURL(), params, max_items, processor, consumer,
                                              FetcherCategory::PolygonStocks);
  }
  std::string tickersURL() const { return fake_.BaseURL() + "/v3/reference/tickers"; }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& request : fake_.Requests()) out.push_back(request.target);
    return out;
  }

  // These encode with sorted keys as limit=100&market=stocks, the first target the quota test
  // expects.
  const QueryValues kStocksBy100{{"market", {"stocks"}}, {"limit", {"100"}}};
  std::shared_ptr<providers::APIProvider> provider_ = nullptr;
  void SetUp() override {
    LoopbackTest::SetUp();
    // Built in SetUp, after the fake has started, so it points at the fake's base URL.
    provider_ = polygon();
  }
};

TEST_F(PaginationLoopbackTest, QuotaCutsTheLastPageAndStopsTheWalk) {
  RecordingConsumer consumer;
  FetchOutcome outcome = walk(kStocksBy100, 250, decodeTickers, consumer.Consumer());
  ASSERT_FALSE(outcome.Err.has_value()) << outcome.Err->Text();
  EXPECT_EQ(outcome.Count, 250);
  // 250 of 300: two full pages, then the third page's 100 rows cut to the 50 left in the quota.
  EXPECT_EQ(consumer.Sizes(), (std::vector<std::size_t>{100, 100, 50}));
  const auto sent = targets();
  ASSERT_EQ(sent.size(), 3u);  // the third page has a next address, but the quota is reached
  EXPECT_EQ(sent[0], "/v3/reference/tickers?limit=100&market=stocks");
  // Later pages follow the cursor carried in next_url.
  EXPECT_NE(sent[1].find("cursor="), std::string::npos);
}

TEST_F(PaginationLoopbackTest, WithoutQuotaFollowsEveryPageAndSkipsEmptyOnes) {
  // The processor drops the first page's rows: that page is followed without a consumer call.
  int calls = 0;
  auto dropFirst = [&calls](std::string_view body) {
    auto page = decodeTickers(body);
    // calls++ == 0 holds only for the first page.
    if (calls++ == 0) page.Rows.clear();
    return page;
  };
  RecordingConsumer consumer;
  FetchOutcome outcome = walk(kStocksBy100, 0, dropFirst, consumer.Consumer());
  ASSERT_FALSE(outcome.Err.has_value()) << outcome.Err->Text();
  const std::size_t pages = fake_.Requests().size();
  EXPECT_GE(pages, 3u);
  // Every page except the emptied first one reaches the consumer.
  EXPECT_EQ(consumer.pages.size(), pages - 1);
  std::int64_t handed = 0;
  for (std::size_t size : consumer.Sizes()) handed += static_cast<std::int64_t>(size);
  EXPECT_EQ(outcome.Count, handed);
  // Count covers only the rows handed on. For example, with three pages: 100 for each of the one
  // middle page, plus a last page of 100, gives 200.
  EXPECT_EQ(outcome.Count, 100 * static_cast<std::int64_t>(pages - 2) +
                               static_cast<std::int64_t>(consumer.pages.back().size()));
}

TEST_F(PaginationLoopbackTest, FirstErrorEndsTheWalkWithTheCountSoFar) {
  {
    // Processor fails on page two.
    int calls = 0;
    auto failSecond = [&calls](std::string_view body) {
      auto page = decodeTickers(body);
      // Only the second page fails, after the first page's 100 rows were already handed on; no
      // third request follows.
      if (++calls == 2)
        page.Err = errors::SignalError(CustomErrorKind::KindDecodeJSON, "bad page", std::nullopt);
      return page;
    };
    RecordingConsumer consumer;
    FetchOutcome outcome = walk(kStocksBy100, 0, failSecond, consumer.Consumer());
    ASSERT_TRUE(outcome.Err.has_value());
    EXPECT_EQ(outcome.Err->AddedMessage, "bad page");
    EXPECT_EQ(outcome.Count, 100);
    EXPECT_EQ(fake_.Requests().size(), 2u);
  }
  fake_.ClearRequests();
  {
    // Consumer refuses page two: its rows are not counted.
    int calls = 0;
    PageConsumer<TickerRow> refuseSecond =
        [&calls](const base::Context&,
                 std::vector<TickerRow>) -> std::optional<errors::CustomError> {
      // The second page is refused, so its rows are not counted and Count stays at the first
      // page's 100.
      if (++calls == 2)
        return errors::SignalError(CustomErrorKind::KindSnapshotStorage, "queue closed",
                                   std::nullopt);
      return std::nullopt;
    };
    FetchOutcome outcome = walk(kStocksBy100, 0, decodeTickers, refuseSecond);
    ASSERT_TRUE(outcome.Err.has_value());
    EXPECT_EQ(outcome.Err->Kind, CustomErrorKind::KindSnapshotStorage);
    EXPECT_EQ(outcome.Count, 100);
  }
  fake_.ClearRequests();
  {
    // An unparsable next address fails with kind 4, its key masked.
    auto badNext = [](std::string_view body) {
      auto page = decodeTickers(body);
      // The first page's rows are handed on before its next address is parsed, hence a count of
      // 100.
      page.Page.next_url = "::not a url?apikey=SECRET";
      return page;
    };
    RecordingConsumer consumer;
    FetchOutcome outcome = walk(kStocksBy100, 0, badNext, consumer.Consumer());
    ASSERT_TRUE(outcome.Err.has_value());
    EXPECT_EQ(outcome.Err->Kind, CustomErrorKind::KindBadURL);
    // The message starts with the address, its apikey value replaced by REDACTED.
    EXPECT_EQ(
        outcome.Err->Err->Message().rfind("failed to parse URL ::not a url?apikey=REDACTED: ", 0),
        0u)
        << outcome.Err->Err->Message();
    EXPECT_EQ(outcome.Count, 100);
  }
  fake_.ClearRequests();
  {
    // A request failure is returned as it is.
    fake_.AddFault({"/v3/reference/tickers", fake::FaultKind::kStatus, 403, 1});
    RecordingConsumer consumer;
    FetchOutcome outcome = walk(kStocksBy100, 0, decodeTickers, consumer.Consumer());
    ASSERT_TRUE(outcome.Err.has_value());
    EXPECT_EQ(outcome.Err->Kind, CustomErrorKind::KindHTTPStatus);
    EXPECT_EQ(outcome.Count, 0);
    EXPECT_TRUE(consumer.pages.empty());
  }
}

TEST_F(PaginationLoopbackTest, NextAddressThatRepeatsAFetchedPageEndsTheWalk) {
  // Every answer names its own address as the next page; the key sent in the first query is not
  // part of the repeated address, so the loop shows on the second page.
  fake_.AddFault({"/v3/reference/tickers", fake::FaultKind::kRepeatNextUrl, 200, 0});
  RecordingConsumer consumer;
  QueryValues params = kStocksBy100;
  // Sent as a query parameter in the first request only.
  params["apiKey"] = {"test-polygon-key"};
  FetchOutcome outcome = walk(params, 0, decodeTickers, consumer.Consumer());
  ASSERT_TRUE(outcome.Err.has_value());
  EXPECT_EQ(outcome.Err->Kind, CustomErrorKind::KindBadURL);
  const std::vector<std::string> sent = targets();
  ASSERT_EQ(sent.size(), 2u);
  const std::string message = outcome.Err->Err->Message();
  // The error names the full address of the second request, the one its own answer repeated, and
  // never the key.
  EXPECT_NE(message.find(fake_.BaseURL() + sent[1]), std::string::npos) << message;
  EXPECT_NE(message.find("repeats"), std::string::npos) << message;
  EXPECT_EQ(message.find("test-polygon-key"), std::string::npos) << message;
  EXPECT_EQ(outcome.Count, 200);  // both fetched pages were handed on once each
  EXPECT_EQ(consumer.pages.size(), 2u);
}

TEST_F(PaginationLoopbackTest, RepeatedAddressNamesTheKeyMasked) {
  auto av = alphaVantage();
  struct LoopingPage {
    std::string next;
    std::string GetNextURL() const { return next; }
  };
  // This address already carries the key and equals the first request, so the loop is caught after
  // a single request.
  const std::string first = fake_.BaseURL() + "/query?apikey=test-av-key&function=LISTING_STATUS";
  PageProcessor<LoopingPage, TickerRow> loop = [&first](std::string_view) {
    ProcessedPage<LoopingPage, TickerRow> page;
    page.Page.next = first;
    return page;
  };
  RecordingConsumer consumer;
  FetchOutcome outcome = Pagination<LoopingPage, TickerRow>(
      *base::Context::Background(), av.get(), fake_.BaseURL() + "/query",
      {{"function", {"LISTING_STATUS"}}, {"apikey", {"test-av-key"}}}, 0, loop, consumer.Consumer(),
      FetcherCategory::AVStocks);
  ASSERT_TRUE(outcome.Err.has_value());
  EXPECT_EQ(fake_.Requests().size(), 1u);
  // Here the key is part of the repeated address, and the message shows it as REDACTED.
  EXPECT_EQ(outcome.Err->Err->Message(), "next page address " + fake_.BaseURL() +
                                             "/query?apikey=REDACTED&function=LISTING_STATUS "
                                             "repeats a page already fetched in this walk");
}

TEST_F(PaginationLoopbackTest, SpecificTickersWalkOncePerTickerAndShareTheQuota) {
  // Each run clears the recorded requests first, so targets() shows only that run. params is
  // checked afterwards to be unchanged by the call.
  auto run = [&](const std::vector<std::string>& specific, std::int64_t max_items,
                 RecordingConsumer& consumer) {
    fake_.ClearRequests();
    QueryValues params{{"market", {"stocks"}}, {"ticker", {"IGNORED"}}};
    const QueryValues before = params;
    FetchOutcome outcome = fetchPolygonWithSpecificTickers<TickersPage, TickerRow>(
        *base::Context::Background(), provider_.get(), tickersURL(), params, max_items, {},
        specific, "ticker", decodeTickers, consumer.Consumer(), FetcherCategory::PolygonStocks);
    EXPECT_EQ(params, before);
    return outcome;
  };
  {
    RecordingConsumer consumer;
    // The list is normalized to AAPL then MSFT, with one walk per ticker and the ticker parameter
    // replaced each time.
    FetchOutcome outcome = run({"aapl, msft", "AAPL"}, 0, consumer);
    ASSERT_FALSE(outcome.Err.has_value());
    EXPECT_EQ(targets(),
              (std::vector<std::string>{"/v3/reference/tickers?market=stocks&ticker=AAPL",
                                        "/v3/reference/tickers?market=stocks&ticker=MSFT"}));
    EXPECT_EQ(consumer.pages, (std::vector<std::vector<std::string>>{{"AAPL"}, {"MSFT"}}));
    // Each per-ticker walk yields one row here, and the counts add up across tickers.
    EXPECT_EQ(outcome.Count, 2);
  }
  {
    // The first ticker fills the quota: the second is never requested.
    RecordingConsumer consumer;
    // A quota of 1 is shared across tickers.
    FetchOutcome outcome = run({"AAPL", "MSFT"}, 1, consumer);
    EXPECT_EQ(outcome.Count, 1);
    EXPECT_EQ(targets(),
              (std::vector<std::string>{"/v3/reference/tickers?market=stocks&ticker=AAPL"}));
  }
  {
    // One ticker replaces the parameter's values; none keeps the caller's parameters.
    RecordingConsumer consumer;
    (void)run({" msft "}, 0, consumer);
    EXPECT_EQ(targets(),
              (std::vector<std::string>{"/v3/reference/tickers?market=stocks&ticker=MSFT"}));
    (void)run({}, 0, consumer);
    EXPECT_EQ(targets(),
              (std::vector<std::string>{"/v3/reference/tickers?market=stocks&ticker=IGNORED"}));
  }
  {
    // An error on one ticker stops the walk before the next.
    fake_.AddFault({"/v3/reference/tickers", fake::FaultKind::kStatus, 403, 0});
    RecordingConsumer consumer;
    FetchOutcome outcome = run({"AAPL", "MSFT"}, 0, consumer);
    ASSERT_TRUE(outcome.Err.has_value());
    // The error on AAPL ends the run, so MSFT is never requested; the fault is cleared so later
    // requests are unaffected.
    EXPECT_EQ(targets().size(), 1u);
    fake_.ClearFaults();
  }
}

// A page type with no next address, so Pagination makes one request.
struct SinglePage {
  std::string GetNextURL() const { return ""; }
};

TEST_F(PaginationLoopbackTest, SinglePageKindsMakeOneRequestAndHideTheKey) {
  ::qv::testing::LogCapture capture(/*level=*/5);
  auto av = alphaVantage();
  std::string seen;
  // Returns one row whatever the body is, and keeps the raw body so the check below can see the
  // CSV text.
  PageProcessor<SinglePage, TickerRow> csv = [&seen](std::string_view body) {
    seen = std::string(body);
    ProcessedPage<SinglePage, TickerRow> page;
    TickerRow row;
    row.ticker = "ANY";
    page.Rows.push_back(row);
    return page;
  };
  RecordingConsumer consumer;
  FetchOutcome outcome = Pagination<SinglePage, TickerRow>(
      *base::Context::Background(), av.get(), fake_.BaseURL() + "/query",
      {{"function", {"LISTING_STATUS"}}, {"apikey", {"test-av-key"}}}, 0, csv, consumer.Consumer(),
      FetcherCategory::AVStocks);
  ASSERT_FALSE(outcome.Err.has_value()) << outcome.Err->Text();
  EXPECT_EQ(outcome.Count, 1);
  EXPECT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(seen.rfind("symbol,name,exchange,assetType,ipoDate,delistingDate,status", 0), 0u)
      << seen.substr(0, 200);
  EXPECT_EQ(capture.Text().find("test-av-key"), std::string::npos);
}

TEST(AdaptConsumerTest, HandsTheRowsOnInOrderAndReturnsTheAnswerUnchanged) {
  std::vector<std::string> received;
  GenericPageConsumer generic =
      [&received](
          const base::Context&,
          std::unique_ptr<storage::PersistableList> rows) -> std::optional<errors::CustomError> {
    // Reads each row back through PersistableList and casts it to TickerRow, matching the rows the
    // adapted consumer was given.
    for (std::size_t i = 0; i < rows->size(); ++i)
      received.push_back(static_cast<const TickerRow&>(rows->at(i)).ticker);
    // Refuses once more than two tickers have arrived; that happens on the second call, which
    // brings the total to three.
    if (received.size() > 2)
      return errors::SignalError(CustomErrorKind::KindSnapshotStorage, "full", std::nullopt);
    return std::nullopt;
  };
  PageConsumer<TickerRow> typed = adaptConsumer<TickerRow>(generic);
  std::vector<TickerRow> rows(2);
  rows[0].ticker = "A";
  rows[1].ticker = "B";
  // The first call brings the total to two, so no error is returned.
  EXPECT_FALSE(typed(*base::Context::Background(), rows).has_value());
  EXPECT_EQ(received, (std::vector<std::string>{"A", "B"}));
  auto refused = typed(*base::Context::Background(), {rows[1]});
  ASSERT_TRUE(refused.has_value());
  // The generic consumer's error comes back through the typed consumer with its message intact.
  EXPECT_EQ(refused->AddedMessage, "full");
}

// Next-page links that spell the provider's own origin differently (upper-case scheme and host)
// still lie on it: every page goes out with the key, which the provider demands.
TEST(PaginationOriginTest, NextLinksInAnotherSpellingOfTheOriginKeepTheKey) {
  // A probe fake is started and then dropped only to learn a free port, so the real fake can be
  // told which port its next links name.
  std::uint16_t port = 0;
  {
    fake::FakeProvider probe;
    ASSERT_TRUE(probe.Start().ok());
    port = probe.Port();
  }
  fake::Options options;
  options.port = port;
  options.stock_tickers = 250;
  options.next_url_base = fmt::format("HTTP://127.0.0.1:{}", port);
  fake::FakeProvider fake(options);
  ASSERT_TRUE(fake.Start().ok());
  providers::ProviderOptions provider_options;
  provider_options.base_url = fake.BaseURL();
  auto provider = providers::InitPolygonProvider("test-polygon-key", "starter", provider_options);

  RecordingConsumer consumer;
  FetchOutcome outcome = Pagination<TickersPage, TickerRow>(
      *base::Context::Background(), provider.get(), fake.BaseURL() + "/v3/reference/tickers",
      {{"market", {"stocks"}}, {"limit", {"100"}}}, 0, decodeTickers, consumer.Consumer(),
      FetcherCategory::PolygonStocks);
  ASSERT_FALSE(outcome.Err.has_value()) << outcome.Err->Text();
  const auto requests = fake.Requests();
  ASSERT_GE(requests.size(), 2u);
  // Each request produced one consumer call, so no page was dropped.
  EXPECT_EQ(consumer.pages.size(), requests.size());
  // Each request, including those reached through the differently spelled next links, carries the
  // key as a bearer header.
  for (const auto& request : requests)
    EXPECT_EQ(request.authorization, "Bearer test-polygon-key") << request.target;
}

}  // namespace
}  // namespace qv::fetchers
