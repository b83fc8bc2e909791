/*
 * Checks the Polygon page processors, which turn one response body into rows plus paging data. It
 * covers list pages (tickers, crypto, forex, futures and option contracts), aggregate bar pages
 * and path-segment escaping. Helpers read fixture bodies from the source tree and flatten a row
 * through its Persistable Values into SqlValues, so columns can be compared by name. The aggregate
 * tests also compare the portable and AVX2 decoders and run decoders on several threads at once. A
 * final walk feeds broken bodies to every processor and checks for one uniform KindDecodeJSON
 * failure.
 */
#include "fetchers/kinds/polygon_pages.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "fetchers/kinds/polygon_aggregates_decode.h"
#include "fetchers/kinds/polygon_json_internal.h"
#include "support/temp_dir.h"

namespace qv::fetchers {
namespace {

using errors::CustomErrorKind;
using storage::SqlValue;

// Reads the whole fixture in binary mode. A missing or empty file is recorded as a non-fatal
// failure naming the fixture, and an empty string is returned so the caller's own assertions fail
// next.
std::string fixture(const std::string& name) {
  std::ifstream in(::qv::testing::SourceDir() / "tests/fetchers/kinds/testdata/polygon" / name,
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

// Collects the row's values through a ValueSink in column order. The size check keeps positional
// comparisons aligned with ColumnNames, so a column added without a value is caught here.
std::vector<SqlValue> values(const storage::Persistable& row) {
  std::vector<SqlValue> out;
  storage::ValueSink sink(out);
  row.Values(sink);
  EXPECT_EQ(out.size(), row.ColumnNames().size());
  return out;
}

// The value of `column` in the row's Values, text views and owned text alike as std::string.
SqlValue column(const storage::Persistable& row, std::string_view name) {
  const auto& columns = row.ColumnNames();
  const auto all = values(row);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] != name) continue;
    if (const auto* view = std::get_if<std::string_view>(&all[i])) return std::string(*view);
    return all[i];
  }
  // Reaching the end means no column matched. The failure is recorded and a default SqlValue is
  // returned so the test can go on to its other checks.
  ADD_FAILURE() << "no column " << name;
  return {};
}
// The monostate alternative is how these rows carry SQL NULL, as opposed to empty text.
const SqlValue kNull = std::monostate{};
SqlValue text(const char* value) {
  return std::string(value);
}

TEST(PolygonListPagesTest, TickersPageKeepsProviderOrderAndNextAddress) {
  auto page = ProcessPolygonTickersPage(fixture("tickers_stocks_page1_with_next_url.json"));
  ASSERT_FALSE(page.Err.has_value()) << page.Err->Text();
  ASSERT_EQ(page.Rows.size(), 2u);
  EXPECT_EQ(page.Page.Status, "OK");
  // rfind with position 0 can only match at the start, so a result of 0 means the next URL begins
  // with the cursor address.
  EXPECT_EQ(page.Page.GetNextURL().rfind("https://api.polygon.io/v3/reference/tickers?cursor=", 0),
            0u);
  const PolygonTicker& a = page.Rows[0];
  EXPECT_EQ(a.Ticker, "A");
  EXPECT_EQ(a.Name, "Agilent Technologies Inc.");
  EXPECT_EQ(a.CIK, "0001090872");
  EXPECT_EQ(page.Rows[1].Ticker, "AA");
  // Booleans are stored as the integers 1 and 0.
  EXPECT_EQ(column(a, "active"), SqlValue(std::int64_t{1}));
  EXPECT_EQ(column(a, "delisted_utc"), text(""));  // absent plain text is empty, not NULL
  // Only the alternative is checked, because the text depends on the clock at decode time.
  EXPECT_TRUE(std::holds_alternative<std::string>(values(a).back()));  // updated_at
}

TEST(PolygonListPagesTest, OptionalFieldsAreNullWhenAbsentOrNullAndPlainOnesEmpty) {
  auto crypto = ProcessPolygonCryptoPairsPage(R"({"results":[
      {"ticker":"X:BTCUSD","name":"Bitcoin","active":true,"primary_exchange":null},
      {"ticker":"X:ETHUSD","name":"Ether","cik":"123","primary_exchange":"CBX"}]})");
  ASSERT_FALSE(crypto.Err.has_value()) << crypto.Err->Text();
  ASSERT_EQ(crypto.Rows.size(), 2u);
  // For crypto, both an explicit null and an absent key give NULL for optional columns, while an
  // absent plain column like market gives empty text.
  EXPECT_EQ(column(crypto.Rows[0], "primary_exchange"), kNull);
  EXPECT_EQ(column(crypto.Rows[0], "cik"), kNull);
  EXPECT_EQ(column(crypto.Rows[0], "market"), text(""));
  EXPECT_EQ(column(crypto.Rows[1], "primary_exchange"), text("CBX"));
  // The second pair has no "active" key, and crypto stores that as 0 rather than NULL.
  EXPECT_EQ(column(crypto.Rows[1], "active"), SqlValue(std::int64_t{0}));

  // In forex rows cik is a plain column, so an explicit null becomes empty text. Which columns are
  // nullable differs per kind, so each kind needs its own checks.
  auto forex = ProcessPolygonForexPairsPage(
      R"({"results":[{"ticker":"C:EURUSD","active":true,"currency_symbol":"USD","cik":null}]})");
  ASSERT_FALSE(forex.Err.has_value()) << forex.Err->Text();
  ASSERT_EQ(forex.Rows.size(), 1u);
  EXPECT_EQ(column(forex.Rows[0], "source_feed"), text(""));
  EXPECT_EQ(column(forex.Rows[0], "cik"), text(""));
  EXPECT_EQ(column(forex.Rows[0], "currency_symbol"), text("USD"));
}

TEST(PolygonListPagesTest, FuturesTakeTheDayOfTheCurrentAnswerAsAsOf) {
  auto page = ProcessPolygonFuturesPage(fixture("futures_contracts_v1_list_example.json"));
  ASSERT_FALSE(page.Err.has_value()) << page.Err->Text();
  ASSERT_EQ(page.Rows.size(), 1u);
  const PolygonFutureContract& c = page.Rows[0];
  EXPECT_EQ(c.Ticker, "00CN5");
  // With only "date" in the fixture, the row's as_of is that day.
  EXPECT_EQ(column(c, "as_of"), text("2025-02-26"));
  EXPECT_EQ(column(c, "maturity"), kNull);
  EXPECT_EQ(column(c, "active"), SqlValue(std::int64_t{1}));
  EXPECT_EQ(column(c, "days_to_maturity"), SqlValue(std::int64_t{138}));
  EXPECT_EQ(column(c, "max_order_quantity"), SqlValue(std::int64_t{1999}));
  EXPECT_EQ(column(c, "trade_tick_size"), SqlValue(0.0025));
  EXPECT_EQ(page.Page.GetNextURL().rfind("https://api.massive.com/futures/vX/contracts?", 0), 0u);

  // The older answer's "as_of" wins over "date" in either order; absent "active" is NULL.
  auto older = ProcessPolygonFuturesPage(R"({"results":[
      {"ticker":"ESM6","date":"2026-01-02","as_of":"2026-01-01","maturity":"202606"},
      {"ticker":"ESU6","as_of":"2026-01-01","date":"2026-01-02"}]})");
  ASSERT_FALSE(older.Err.has_value()) << older.Err->Text();
  ASSERT_EQ(older.Rows.size(), 2u);
  EXPECT_EQ(column(older.Rows[0], "as_of"), text("2026-01-01"));
  EXPECT_EQ(column(older.Rows[1], "as_of"), text("2026-01-01"));
  EXPECT_EQ(column(older.Rows[0], "maturity"), text("202606"));
  EXPECT_EQ(column(older.Rows[0], "active"), kNull);
  // Futures leave absent optional text such as name as NULL, not empty.
  EXPECT_EQ(column(older.Rows[0], "name"), kNull);
}

// When no millisecond field is given, ExpirationDateMS is derived from the expiration date at UTC
// midnight.
TEST(PolygonOptionContractPagesTest, ExpirationMillisAreFilledFromTheDateOnly) {
  auto single = ProcessOptionContractSinglePage(
      fixture("options_contract_single_O_EVRI240119C00002500.json"));
  ASSERT_FALSE(single.Err.has_value()) << single.Err->Text();
  ASSERT_EQ(single.Rows.size(), 1u);
  EXPECT_EQ(single.Rows[0].Ticker, "O:EVRI240119C00002500");
  EXPECT_EQ(single.Rows[0].StrikePrice, 2.5);
  EXPECT_EQ(single.Rows[0].SharesPerContract, 100);
  EXPECT_EQ(single.Rows[0].ExpirationDateMS, 1705622400000);  // 2024-01-19 00:00 UTC
  EXPECT_EQ(single.Page.GetNextURL(), "");

  auto list = ProcessOptionContractsPage(R"({"results":[
      {"ticker":"O:A","expiration_date":"2024-10-18"},
      {"ticker":"O:B","expiration_date":"2024-10-18","expiration_date_ms":42},
      {"ticker":"O:C","expiration_date":"2024-02-30"},
      {"ticker":"O:D","expiration_date":"18.10.2024"},
      {"ticker":"O:E"}],"next_url":"http://x/next"})");
  ASSERT_FALSE(list.Err.has_value()) << list.Err->Text();
  std::vector<std::int64_t> millis;
  for (const auto& contract : list.Rows) millis.push_back(contract.ExpirationDateMS);
  // For example, 2024-10-18 gives 1729209600000, which is 273 days after the 2024-01-19 value
  // above. An explicit expiration_date_ms of 42 is kept as given. An impossible day (February 30),
  // a different date format or a missing date all leave 0 rather than failing the page.
  EXPECT_EQ(millis, (std::vector<std::int64_t>{1729209600000, 42, 0, 0, 0}));
  EXPECT_EQ(list.Page.GetNextURL(), "http://x/next");

  // A null results member means no rows and no error.
  auto empty = ProcessOptionContractSinglePage(R"({"status":"OK","results":null})");
  ASSERT_FALSE(empty.Err.has_value()) << empty.Err->Text();
  EXPECT_TRUE(empty.Rows.empty());
}

// Unreserved characters and $&+:=@ pass through. Slash, space, ;, comma, ? and % become uppercase
// %XX, and each byte of a multibyte character is encoded on its own.
TEST(PolygonOptionContractPagesTest, PathSegmentEscaping) {
  const std::pair<std::string, std::string> cases[] = {
      {"O:AAPL241018C00190000", "O:AAPL241018C00190000"},
      {"O:BRK/B241018C00400000", "O:BRK%2FB241018C00400000"},
      {"a b;c,d?e%f", "a%20b%3Bc%2Cd%3Fe%25f"},
      {"-_.~$&+:=@", "-_.~$&+:=@"},
      {"\xC3\xA9", "%C3%A9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapePathSegment(in), out) << in;
}

// ---- Aggregates ---------------------------------------------------------------------------

TEST(PolygonBarsPageTest, BarsTakeTheJobsTickerAndTheirNumbers) {
  // The bars take their ticker from the BarTicker argument, not from the body.
  auto page = ProcessPolygonBarsPage<PolygonStockBar>(
      fixture("aggs_stocks_1day_AAPL_2005-04-01_2005-04-04.json"), BarTicker("AAPL"));
  ASSERT_FALSE(page.Err.has_value()) << page.Err->Text();
  ASSERT_EQ(page.Rows.size(), 2u);
  const PolygonStockBar& first = page.Rows[0];
  EXPECT_EQ(first.Ticker, "AAPL");
  EXPECT_EQ(first.Timestamp, 1112331600000);
  // The row's values are the ticker as a text view, the timestamp, the six floating-point numbers
  // in the body's order and the transaction count as an integer.
  EXPECT_EQ(values(first), (std::vector<SqlValue>{
                               std::string_view("AAPL"), std::int64_t{1112331600000}, 1.5032,
                               1.5064, 1.4489, 1.4604, 642646396.0, 1.469, std::int64_t{82132}}));
  EXPECT_EQ(page.Rows[1].Timestamp, 1112587200000);

  // Index bars carry only o h l c t: the rest is 0. The page's own ticker is not used.
  auto index = ProcessPolygonBarsPage<PolygonIndexBar>(fixture("aggs_indices_1day_example.json"),
                                                       BarTicker("I:SPX"));
  ASSERT_FALSE(index.Err.has_value()) << index.Err->Text();
  ASSERT_EQ(index.Rows.size(), 2u);
  EXPECT_EQ(index.Rows[0].Ticker, "I:SPX");
  // The page's own ticker is still decoded into Page, even though the rows ignore it.
  EXPECT_EQ(index.Page.Ticker, "I:NDX");
  EXPECT_EQ(index.Rows[0].Volume, 0);
  EXPECT_EQ(index.Rows[0].VWAP, 0);
  EXPECT_EQ(index.Rows[0].Transactions, 0);

  // Escaped or unknown keys are skipped; counts written as 12.0 and null numbers are accepted.
  auto odd = ProcessPolygonBarsPage<PolygonOptionBar>(
      R"({"results":[{"t":5,"otc":true,"\u006f":9,"n":12.0,"vw":null,"x":{"y":[1]},"c":2}]})",
      BarTicker("O:SPY251219C00650000"));
  ASSERT_FALSE(odd.Err.has_value()) << odd.Err->Text();
  ASSERT_EQ(odd.Rows.size(), 1u);
  // The escaped key is not matched to the open field, so Open keeps its default 0.
  EXPECT_EQ(odd.Rows[0].Open, 0);
  EXPECT_EQ(odd.Rows[0].Transactions, 12);
  EXPECT_EQ(odd.Rows[0].Close, 2);
  EXPECT_EQ(odd.Rows[0].Ticker, "O:SPY251219C00650000");
}

// A missing results member, a null one, an empty array carrying a next URL, and a DELAYED status
// with one bar all decode without error.
TEST(PolygonBarsPageTest, PagesWithoutBarsAndDelayedAnswersAreNormal) {
  const std::pair<std::string, std::size_t> cases[] = {
      {R"({"ticker":"X","queryCount":0,"resultsCount":0,"status":"OK"})", 0},
      {R"({"status":"OK","resultsCount":0,"results":null})", 0},
      {R"({"status":"OK","results":[],"next_url":"http://h/next"})", 0},
      {fixture("aggs_stocks_1day_NVDA_status_DELAYED.json"), 1},
  };
  for (const auto& [body, bars] : cases) {
    auto page = ProcessPolygonBarsPage<PolygonCryptoBar>(body, BarTicker("X:BTCUSD"));
    ASSERT_FALSE(page.Err.has_value()) << body << "\n" << page.Err->Text();
    EXPECT_EQ(page.Rows.size(), bars) << body;
  }
  // Even with no bars, the next URL is still read so paging can go on.
  auto next = ProcessPolygonBarsPage<PolygonForexBar>(cases[2].first, BarTicker("C:EURUSD"));
  EXPECT_EQ(next.Page.GetNextURL(), "http://h/next");
}

// A BarSink that keeps every appended bar as a PolygonStockBar, so the two decoders' output can be
// compared row by row. Reserve does nothing.
struct CollectingSink final : BarSink {
  std::vector<PolygonStockBar> rows;
  // Returns a fresh default row for the decoder to fill in place.
  PolygonBar& Append() override { return rows.emplace_back(); }
  void Reserve(std::size_t) override {}
};

TEST(PolygonBarsPageTest, PortableAndAVX2DecodersAgree) {
  // Skips unless the AVX2 decoder was compiled in and the running CPU reports AVX2.
  if (!aggs_avx2::CompiledForAVX2() || !__builtin_cpu_supports("avx2")) {
    GTEST_SKIP() << "no AVX2 decoder on this machine";
  }
  // Builds 3000 varied bars. For example, i = 2 gives {"t":2,"o":2.25,"h":1e2,"v":14.0,"n":2},
  // which exercises fractions, exponents and counts written with ".0".
  std::string many = R"({"resultsCount":3000,"results":[)";
  for (int i = 0; i < 3000; ++i) {
    many += (i ? "," : "") +
            fmt::format(R"({{"t":{},"o":{}.25,"h":1e2,"v":{}.0,"n":{}}})", i, i, i * 7, i % 13);
  }
  many += R"(],"next_url":"http://h/n?cursor=x","status":"DELAYED"})";
  // The bodies include a truncated copy of the big page, a null results member, a wrongly typed
  // field and non-JSON. On these, the decoders must agree on failure as well as on success.
  const std::string bodies[] = {
      fixture("aggs_stocks_1day_AAPL_2005-04-01_2005-04-04.json"),
      fixture("aggs_indices_1day_example.json"),
      many,
      many.substr(0, many.size() - 70),
      R"({"results":null,"status":"OK"})",
      R"({"results":[{"t":"x"}]})",
      "<html>",
  };
  for (const std::string& body : bodies) {
    CollectingSink portable_rows, avx2_rows;
    PolygonBarsResponse portable_page, avx2_page;
    const auto portable_err = aggs_portable::DecodeAggregatesPage(
        polygon_json::ThreadPaddedCopy(body), portable_rows, portable_page);
    const auto avx2_err =
        aggs_avx2::DecodeAggregatesPage(polygon_json::ThreadPaddedCopy(body), avx2_rows, avx2_page);
    // The errors are compared for equality, so both decoders must produce the same error, not
    // merely both fail.
    EXPECT_EQ(portable_err, avx2_err) << body.substr(0, 80);
    EXPECT_EQ(portable_page.NextURL, avx2_page.NextURL);
    EXPECT_EQ(portable_page.Status, avx2_page.Status);
    ASSERT_EQ(portable_rows.rows.size(), avx2_rows.rows.size()) << body.substr(0, 80);
    for (std::size_t i = 0; i < portable_rows.rows.size(); ++i) {
      EXPECT_EQ(values(portable_rows.rows[i]), values(avx2_rows.rows[i])) << i;
    }
  }
}

// Each thread uses its own ticker and page sizes. For example, thread 2 in round 3 decodes 100 +
// 74 + 3 = 177 bars and expects a last Timestamp of 176 and a Close of 2.
TEST(PolygonBarsPageTest, ThreadsDecodeAtOnceWithoutSharingBuffers) {
  // Each thread decodes pages of its own size and content, so a buffer shared between threads
  // would mix them up.
  auto page = [](int bars, int thread) {
    std::string body = R"({"results":[)";
    for (int i = 0; i < bars; ++i) {
      body += (i ? "," : "") + fmt::format(R"({{"t":{},"c":{}}})", i, thread);
    }
    return body + "]}";
  };
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the slots are read only after every join, so no
  // locking is needed.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const BarTicker ticker("T" + std::to_string(t));
      for (int round = 0; round < 50; ++round) {
        const int bars = 100 + 37 * t + round;
        auto decoded = ProcessPolygonBarsPage<PolygonStockBar>(page(bars, t), ticker);
        if (decoded.Err || static_cast<int>(decoded.Rows.size()) != bars ||
            decoded.Rows.back().Close != t || decoded.Rows.back().Timestamp != bars - 1 ||
            !(decoded.Rows.back().Ticker == ticker.str())) {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, (std::vector<int>{0, 0, 0, 0}));
}

// Every processor, as the walk sees it: rows and error of one body.
struct Family {
  // The expected prefix of the cause's message for this processor.
  std::string message;
  // Runs one processor over a body and keeps only its row count and optional error.
  std::function<std::pair<std::size_t, std::optional<errors::CustomError>>(std::string_view)> run;
};

template <class Fn>
Family family(std::string message, Fn fn) {
  return {std::move(message), [fn](std::string_view body) {
            auto page = fn(body);
            return std::make_pair(page.Rows.size(), page.Err);
          }};
}

// Every broken body must fail in every processor with KindDecodeJSON, no rows, an empty
// AddedMessage, and a cause of the form "<message>: <decoder text>".
TEST(PolygonPagesTest, BrokenBodiesFailWithTheKindsMessageAndNoRows) {
  const BarTicker ticker("T");
  const std::vector<Family> families = {
      family("unmarshal Polygon tickers JSON", ProcessPolygonTickersPage),
      family("unmarshal JSON", ProcessPolygonIndicesPage),
      family("unmarshal forex pairs", ProcessPolygonForexPairsPage),
      family("unmarshal crypto pairs", ProcessPolygonCryptoPairsPage),
      family("unmarshal futures contracts", ProcessPolygonFuturesPage),
      family("unmarshal Polygon option contracts JSON", ProcessOptionContractsPage),
      family("unmarshal Polygon single option contract JSON", ProcessOptionContractSinglePage),
      family(
          "unmarshal Polygon bars JSON",
          [&](std::string_view b) { return ProcessPolygonBarsPage<PolygonStockBar>(b, ticker); }),
      family(
          "unmarshal Polygon option bars JSON",
          [&](std::string_view b) { return ProcessPolygonBarsPage<PolygonOptionBar>(b, ticker); }),
      family(
          "unmarshal Polygon index bars JSON",
          [&](std::string_view b) { return ProcessPolygonBarsPage<PolygonIndexBar>(b, ticker); }),
      family(
          "unmarshal crypto bars",
          [&](std::string_view b) { return ProcessPolygonBarsPage<PolygonCryptoBar>(b, ticker); }),
      family(
          "unmarshal forex bars",
          [&](std::string_view b) { return ProcessPolygonBarsPage<PolygonForexBar>(b, ticker); }),
  };
  const std::string aggs = fixture("aggs_stocks_1day_AAPL_2005-04-01_2005-04-04.json");
  // The bodies cover non-JSON, an empty body, a top-level array, results that is not an array,
  // wrongly typed fields, truncation at several points and trailing text after a complete object.
  const std::string bodies[] = {
      "<html><body>502 Bad Gateway</body></html>",
      "",
      "[1, 2]",
      R"({"results": 7})",
      R"({"results": [{"ticker": 5, "o": "x", "results": 1}]})",
      aggs.substr(0, aggs.size() / 2),         // cut inside the bars
      R"({"results":[{"ticker":"A","t":1}])",  // cut before the closing brace
      R"({"results":[{"ticker":"A","t":1},)",  // cut after a complete row
      R"({"status":"OK","results":[)",
      R"({"results":[{"ticker":"A","t":1}]} trailing)",
  };
  for (const Family& f : families) {
    for (const std::string& body : bodies) {
      auto [rows, err] = f.run(body);
      ASSERT_TRUE(err.has_value()) << f.message << " accepted: " << body;
      EXPECT_EQ(rows, 0u) << f.message << ": " << body;
      EXPECT_EQ(err->Kind, CustomErrorKind::KindDecodeJSON);
      EXPECT_EQ(err->AddedMessage, "");
      ASSERT_TRUE(err->Err.has_value());
      EXPECT_EQ(err->Err->Message().rfind(f.message + ": ", 0), 0u) << err->Err->Message();
      // Requiring the message to be longer than the prefix plus ": " ensures the decoder's own
      // detail is present.
      EXPECT_GT(err->Err->Message().size(), f.message.size() + 2) << "no decoder text";
    }
  }
}

TEST(PolygonPagesTest, AnEmptyBodyAsTheFirstPageOfAThreadFails) {
  // The thread's padded buffer does not exist yet when its first body is empty.
  std::optional<errors::CustomError> list_err, bars_err;
  // Each call runs on a new thread so that the empty body is that thread's first.
  std::thread([&] { list_err = ProcessPolygonTickersPage("").Err; }).join();
  std::thread([&] {
    bars_err = ProcessPolygonBarsPage<PolygonStockBar>("", BarTicker("AAPL")).Err;
  }).join();
  ASSERT_TRUE(list_err.has_value());
  EXPECT_EQ(list_err->Kind, CustomErrorKind::KindDecodeJSON);
  ASSERT_TRUE(bars_err.has_value());
  EXPECT_EQ(bars_err->Kind, CustomErrorKind::KindDecodeJSON);
}

}  // namespace
}  // namespace qv::fetchers
