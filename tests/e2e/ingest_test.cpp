// The real service binary ingesting from build/fake_provider: what it stores, what a restart
// starts, and what survives interrupts and kills.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "service_harness.h"

namespace qv::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;
// A week of minute bars always spans several trading days, whatever the weekday.
constexpr std::int64_t kMinuteBarsHistoryMs = 7 * kDayMs;
constexpr std::int64_t kDailyBarsHistoryMs = 30 * kDayMs;

const std::string kPolygonTickers =
    R"({"type":"tickerslist","provider_id":"polygon","indexes":[],"should_keep_updated":true,)"
    R"("metadata":{"specific_tickers":[],"maxItems":0}})";
const std::string kPolygonMinuteBars =
    R"({"type":"stockbars","provider_id":"polygon","indexes":[["timestamp_ms"]],)"
    R"("should_keep_updated":true,"metadata":{"interval":"1Min","duration":)" +
    std::to_string(kMinuteBarsHistoryMs) + "}}";
const std::string kAlphaVantageTickers =
    R"({"type":"tickerslist","provider_id":"alphavantage","indexes":[],)"
    R"("should_keep_updated":true,"metadata":{"specific_tickers":[],"maxItems":0}})";
const std::string kAlphaVantageDailyBars =
    R"({"type":"stockbars","provider_id":"alphavantage","indexes":[],"should_keep_updated":true,)"
    R"("metadata":{"exchanges":[],"interval":"1Day","duration":)" +
    std::to_string(kDailyBarsHistoryMs) + "}}";

std::string jobStart(const std::string& source_id, const std::string& reason) {
  return "[JOB] start, sourceID=" + source_id + " update reason=" + reason;
}
std::string jobDone(const std::string& source_id) {
  return "[JOB] done " + source_id + " in ";
}

std::string utcDate(std::int64_t millis) {
  std::time_t seconds = millis / 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// Bars stored more than once under the same ticker and start, in both bars tables.
std::int64_t duplicateBars(const ReadOnlyDatabase& db) {
  std::int64_t duplicates = 0;
  for (const auto& [table, ticker] : {std::pair{"polygon_stock_bars", "ticker"},
                                      std::pair{"alphavantage_stock_bars", "symbol"}}) {
    if (!db.HasTable(table)) continue;
    duplicates +=
        db.Number(fmt::format("SELECT COUNT(*) FROM (SELECT 1 FROM {} GROUP BY {}, "
                              "timestamp_ms HAVING COUNT(*) > 1)",
                              table, ticker));
  }
  return duplicates;
}

struct Bar {
  double open = 0, high = 0, low = 0, close = 0, volume = 0;
};
std::ostream& operator<<(std::ostream& out, const Bar& b) {
  return out << "o=" << b.open << " h=" << b.high << " l=" << b.low << " c=" << b.close
             << " v=" << b.volume;
}
bool operator==(const Bar& a, const Bar& b) {
  auto near = [](double x, double y) {
    return std::abs(x - y) <= 1e-6 * std::max(1.0, std::abs(y));
  };
  return near(a.open, b.open) && near(a.high, b.high) && near(a.low, b.low) &&
         near(a.close, b.close) && near(a.volume, b.volume);
}
using Series = std::map<std::string, Bar>;  // by its key: a timestamp or a date

class IngestTest : public ::testing::Test {
 protected:
  void writeConfig(const std::vector<std::string>& fetchers) {
    std::ofstream(dir_ / "quorvane-config.json") << ServiceConfig(fetchers);
  }
  std::unique_ptr<ServiceProcess> start() {
    return std::make_unique<ServiceProcess>(dir_.path(), fake_.BaseURL());
  }
  // Starts the service and stops it with SIGINT once a status line reports no running job: the
  // first comes ten seconds in, long after every fetcher that needed a run has had it.
  void runUntilIdle() {
    auto service = start();
    ASSERT_TRUE(service->WaitForLine("[Heartbeat] running_jobs=0 ")) << service->Output();
    ASSERT_EQ(service->Interrupt(), 0) << service->Errors();
    EXPECT_EQ(
        database().Number("SELECT COUNT(*) FROM _fetcher_state WHERE running_state_hash <> ''"), 0)
        << service->Output();
  }
  ReadOnlyDatabase database() const { return ReadOnlyDatabase(dir_ / "quorvane-database.db"); }

  std::set<std::string> servedPolygonTickers() const {
    auto body =
        nlohmann::json::parse(fake_.Get("/v3/reference/tickers?type=CS&active=true&limit=1000"));
    std::set<std::string> tickers;
    for (const auto& row : body.at("results")) tickers.insert(row.at("ticker").get<std::string>());
    return tickers;
  }
  std::set<std::string> servedAlphaVantageSymbols() const {
    std::istringstream csv(fake_.Get("/query?function=LISTING_STATUS&state=active"));
    std::set<std::string> symbols;
    std::string line;
    std::getline(csv, line);  // header
    while (std::getline(csv, line)) {
      if (!line.empty() && line != "\r") symbols.insert(line.substr(0, line.find(',')));
    }
    return symbols;
  }
  // The fake's minute bars of `ticker` starting in [from, now], by start time.
  Series servedMinuteBars(const std::string& ticker, std::int64_t from) const {
    auto body = nlohmann::json::parse(
        fake_.Get("/v2/aggs/ticker/" + ticker + "/range/1/minute/" + std::to_string(from) + "/" +
                  std::to_string(NowMillis()) + "?adjusted=true&sort=asc&limit=50000"));
    EXPECT_FALSE(body.contains("next_url")) << "one page expected for " << ticker;
    Series bars;
    for (const auto& b : body.value("results", nlohmann::json::array())) {
      bars[std::to_string(b.at("t").get<std::int64_t>())] =
          Bar{b.at("o").get<double>(), b.at("h").get<double>(), b.at("l").get<double>(),
              b.at("c").get<double>(), b.at("v").get<double>()};
    }
    return bars;
  }
  // The fake's daily rows of `symbol`, by date.
  Series servedDailyBars(const std::string& symbol) const {
    std::istringstream csv(
        fake_.Get("/query?function=TIME_SERIES_DAILY&datatype=csv&symbol=" + symbol));
    Series bars;
    std::string line;
    std::getline(csv, line);  // header
    while (std::getline(csv, line)) {
      if (line.empty()) continue;
      std::istringstream fields(line);
      std::string date, o, h, l, c, v;
      std::getline(fields, date, ',');
      std::getline(fields, o, ',');
      std::getline(fields, h, ',');
      std::getline(fields, l, ',');
      std::getline(fields, c, ',');
      std::getline(fields, v, ',');
      bars[date] = Bar{std::stod(o), std::stod(h), std::stod(l), std::stod(c), std::stod(v)};
    }
    return bars;
  }

  // Checks a bars table against the fake's series: no bar stored twice, every stored bar as the
  // fake serves it, no gap between a ticker's first and last stored bar, and every bar of the
  // history window that the last successful run (started at its `last_updated_ms`) covered.
  void expectPolygonMinuteBarsComplete() const {
    ReadOnlyDatabase db = database();
    EXPECT_EQ(duplicateBars(db), 0);
    const std::int64_t last_run = db.Number(
        "SELECT last_updated_ms FROM _fetcher_state WHERE source_id = 'stockbarspolygon'");
    ASSERT_GT(last_run, 0) << "no successful run of stockbarspolygon";
    // The job list is made just after the run starts; a minute covers that.
    const std::int64_t surely_wanted_from = last_run - kMinuteBarsHistoryMs + 60'000;
    std::int64_t total = 0;
    for (const std::string& ticker : servedPolygonTickers()) {
      SCOPED_TRACE(ticker);
      Series served = servedMinuteBars(ticker, last_run - kMinuteBarsHistoryMs - kDayMs);
      Series stored;
      for (const auto& row : db.Rows("SELECT timestamp_ms, open, high, low, close, volume FROM "
                                     "polygon_stock_bars WHERE ticker = '" +
                                     ticker + "'")) {
        stored[row[0]] = Bar{std::stod(row[1]), std::stod(row[2]), std::stod(row[3]),
                             std::stod(row[4]), std::stod(row[5])};
      }
      ASSERT_FALSE(stored.empty());
      total += static_cast<std::int64_t>(stored.size());
      const std::int64_t first = std::stoll(stored.begin()->first);
      const std::int64_t last = std::stoll(stored.rbegin()->first);
      std::int64_t missing = 0, wanted = 0;
      for (const auto& [t, bar] : served) {
        const std::int64_t start = std::stoll(t);
        const bool inside = start >= first && start <= last;
        const bool covered = start >= surely_wanted_from && start <= last_run;
        if (!inside && !covered) continue;
        ++wanted;
        auto found = stored.find(t);
        if (found == stored.end()) {
          ++missing;
          continue;
        }
        EXPECT_EQ(found->second, bar) << "bar at " << t;
      }
      EXPECT_EQ(missing, 0) << "of " << wanted << " bars between " << first << " and "
                            << std::max(last, last_run);
      for (const auto& [t, bar] : stored) {
        EXPECT_TRUE(served.contains(t)) << "stored bar at " << t << " is not served";
      }
    }
    EXPECT_EQ(db.Number("SELECT COUNT(*) FROM polygon_stock_bars"), total)
        << "bars of tickers outside the list";
  }

  void expectAlphaVantageDailyBarsComplete() const {
    ReadOnlyDatabase db = database();
    const std::int64_t last_run = db.Number(
        "SELECT last_updated_ms FROM _fetcher_state WHERE source_id = 'stockbarsalphavantage'");
    ASSERT_GT(last_run, 0) << "no successful run of stockbarsalphavantage";
    // Rows are stamped at New York midnight, which is on the same UTC date; days strictly inside
    // the window are wanted whatever the time zone.
    const std::string wanted_from = utcDate(last_run - kDailyBarsHistoryMs + kDayMs);
    const std::string wanted_to = utcDate(last_run - kDayMs);
    std::int64_t total = 0;
    for (const std::string& symbol : servedAlphaVantageSymbols()) {
      SCOPED_TRACE(symbol);
      Series served = servedDailyBars(symbol);
      Series stored;
      for (const auto& row : db.Rows("SELECT timestamp_ms, open, high, low, close, volume FROM "
                                     "alphavantage_stock_bars WHERE symbol = '" +
                                     symbol + "'")) {
        stored[utcDate(std::stoll(row[0]))] =
            Bar{std::stod(row[1]), std::stod(row[2]), std::stod(row[3]), std::stod(row[4]),
                std::stod(row[5])};
      }
      total += static_cast<std::int64_t>(stored.size());
      for (const auto& [date, bar] : stored) {
        auto found = served.find(date);
        ASSERT_NE(found, served.end()) << "stored day " << date << " is not served";
        EXPECT_EQ(bar, found->second) << date;
      }
      for (const auto& [date, bar] : served) {
        if (date >= wanted_from && date <= wanted_to) {
          EXPECT_TRUE(stored.contains(date)) << "day " << date << " missing";
        }
      }
    }
    EXPECT_EQ(db.Number("SELECT COUNT(*) FROM alphavantage_stock_bars"), total);
  }

  FakeProviderProcess fake_{8};
  testing::TempDir dir_;
};

TEST_F(IngestTest, FillsEveryTableAsServedAndARestartStartsNothingCurrent) {
  writeConfig({kPolygonTickers, kPolygonMinuteBars, kAlphaVantageTickers, kAlphaVantageDailyBars});
  {
    auto service = start();
    for (const char* id : {"tickerslistpolygon", "stockbarspolygon", "tickerslistalphavantage",
                           "stockbarsalphavantage"}) {
      ASSERT_TRUE(service->WaitForLine(jobDone(id))) << id << "\n" << service->Output();
      EXPECT_THAT(service->Output(), HasSubstr(jobStart(id, "ConfigChanged")));
    }
    ASSERT_EQ(service->Interrupt(), 0) << service->Errors();
  }

  {
    ReadOnlyDatabase db = database();
    std::set<std::string> tickers;
    for (const auto& row : db.Rows("SELECT ticker FROM polygon_tickers")) tickers.insert(row[0]);
    EXPECT_EQ(tickers, servedPolygonTickers());
    std::set<std::string> symbols;
    for (const auto& row : db.Rows("SELECT symbol FROM alphavantage_tickers"))
      symbols.insert(row[0]);
    EXPECT_EQ(symbols, servedAlphaVantageSymbols());
    EXPECT_EQ(db.Number("SELECT COUNT(*) FROM _fetcher_state WHERE running_state_hash <> '' OR "
                        "state_string IS NULL OR state_string = ''"),
              0)
        << "every run finished and recorded its state";
  }
  expectPolygonMinuteBarsComplete();
  expectAlphaVantageDailyBarsComplete();

  auto states = [this] {
    return database().Rows(
        "SELECT source_id, state_string, last_updated_ms FROM _fetcher_state "
        "WHERE source_id <> 'stockbarspolygon' ORDER BY source_id");
  };
  const auto before = states();
  // The restart waits for the first status line: by then the scan has visited every fetcher
  // dozens of times. Minute bars may have become stale meanwhile; the daily lists and bars not.
  auto service = start();
  ASSERT_TRUE(service->WaitForLine("[Heartbeat]")) << service->Output();
  ASSERT_EQ(service->Interrupt(), 0) << service->Errors();
  for (const char* reason : {"ConfigChanged", "ResumeInterrupted", "DependencyUpdated"}) {
    EXPECT_THAT(service->Output(), Not(HasSubstr("update reason=" + std::string(reason))));
  }
  for (const char* id :
       {"tickerslistpolygon", "tickerslistalphavantage", "stockbarsalphavantage"}) {
    EXPECT_THAT(service->Output(), Not(HasSubstr("sourceID=" + std::string(id) + " ")));
  }
  EXPECT_EQ(states(), before);
}

TEST_F(IngestTest, AnInterruptedBarsRunResumesAndStoresEveryBarOnce) {
  writeConfig({kPolygonTickers, kPolygonMinuteBars});
  // Every aggregates answer takes a second, so the run is still going after the first one.
  fake_.AddFault(R"({"path":"/v2/aggs","kind":"slow","delay_ms":1000,"times":0})");
  {
    auto service = start();
    ASSERT_TRUE(service->WaitForLine(jobStart("stockbarspolygon", "ConfigChanged")))
        << service->Output();
    ASSERT_TRUE(service->WaitForLine(" items for ticker [")) << service->Output();
    ASSERT_EQ(service->Interrupt(), 0) << service->Errors();
    EXPECT_THAT(service->Output(), Not(HasSubstr(jobDone("stockbarspolygon"))));
  }
  ReadOnlyDatabase db = database();
  EXPECT_NE(db.Text("SELECT running_state_hash FROM _fetcher_state WHERE source_id = "
                    "'stockbarspolygon'"),
            "");
  EXPECT_LT(db.Number("SELECT COUNT(DISTINCT ticker) FROM polygon_stock_bars"),
            static_cast<std::int64_t>(servedPolygonTickers().size()))
      << "the interrupt came too late to test a resume";

  fake_.ClearFaults();
  {
    auto service = start();
    ASSERT_TRUE(service->WaitForLine(jobDone("stockbarspolygon"))) << service->Output();
    EXPECT_THAT(service->Output(), HasSubstr(jobStart("stockbarspolygon", "ResumeInterrupted")));
    EXPECT_THAT(service->Output(), Not(HasSubstr("sourceID=tickerslistpolygon ")));
    ASSERT_EQ(service->Interrupt(), 0) << service->Errors();
  }
  expectPolygonMinuteBarsComplete();
}

TEST_F(IngestTest, KilledAtRandomMomentsTheDatabaseStaysWholeAndTheRunCompletes) {
  writeConfig({kPolygonTickers, kPolygonMinuteBars, kAlphaVantageTickers, kAlphaVantageDailyBars});
  // Slow answers stretch the ingest over several rounds, so kills land in every stage of it.
  fake_.AddFault(R"({"path":"/v2/aggs","kind":"slow","delay_ms":400,"times":0})");
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> moment_ms(0, 1500);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto service = start();
    ASSERT_TRUE(service->WaitForLine("Controller running")) << service->Output();
    if (round > 0) {
      // The restart has recovered the database left by the kill.
      ReadOnlyDatabase db = database();
      ASSERT_EQ(db.Text("PRAGMA integrity_check"), "ok");
      EXPECT_EQ(duplicateBars(db), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
    EXPECT_EQ(service->Kill(), 128 + SIGKILL);
  }

  fake_.ClearFaults();
  runUntilIdle();
  ASSERT_EQ(database().Text("PRAGMA integrity_check"), "ok");
  expectPolygonMinuteBarsComplete();
  expectAlphaVantageDailyBarsComplete();
}

}  // namespace
}  // namespace qv::e2e
