#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "config/config.h"
#include "controller/controller.h"
#include "controller/controller_test_util.h"
#include "fetchers/kinds/bar_timing.h"
#include "http_test_client.h"
#include "server/endpoints/data_endpoints.h"
#include "server/endpoints/endpoint_deps.h"
#include "server/endpoints/sql_query_handler.h"
#include "server/http/router.h"
#include "storage/sqlite/sqlite_ddl.h"
#include "storage/sqlite/sqlite_storage.h"
#include "storage/storage.h"
#include "support/temp_dir.h"

namespace qv::endpoints::testing {

// The content types the data and control endpoints answer with.
inline constexpr std::string_view kJson = "application/json";
inline constexpr std::string_view kCsv = "text/csv";
inline constexpr std::string_view kText = "text/plain; charset=utf-8";

// The data and SQL endpoints on a real server over loopback, reading a real database file in a
// temporary folder through a real controller whose fetchers never run (its loop is not started,
// and its providers point at a port where nothing listens). The tables do not exist until
// FillTables creates them.
class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::SqliteStorage::Open(*base::Context::Background(), dbPath());
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    storage_ = std::move(opened).value();

    config::JSONConfig config;
    config.Version = "1";
    config.LogLevel = "info";
    config.Providers.push_back({"polygon", "test-polygon-key", "premium"});
    // Polygon tickers and the stock bars that read them: a list kind and a time-series kind.
    for (std::string_view text : {controller::testing::kTickers, controller::testing::kBars}) {
      config.Fetchers.push_back(controller::testing::Fetcher(text));
    }
    controller::ControllerOptions options;
    options.provider_options.base_url = "http://127.0.0.1:1";
    // Nothing here reads the runtime status.
    auto built = controller::Controller::New(
        config, *storage_, [](controller::RuntimeStatus) {},
        (dir_ / "quorvane-config.json").string(), options);
    ASSERT_TRUE(built.ok()) << built.error().Message();
    controller_ = std::move(built).value();
  }

  // Serves the data and SQL endpoints on their routes (in place of any served before). `wrap`
  // may put something around each handler. With `pg` they read that PostgreSQL database.
  void StartServer(std::chrono::seconds query_timeout = std::chrono::seconds(0),
                   std::function<http::Handler(http::Handler)> wrap = {},
                   std::shared_ptr<storage::PgConnectionPool> pg = nullptr) {
    EndpointDeps deps{dbPath(), RowKinds(), query_timeout};
    deps.bar_timing = BarTimings();
    deps.pg = std::move(pg);
    if (!wrap) wrap = [](http::Handler handler) { return handler; };
    auto router = std::make_shared<http::Router>();
    router->Handle("/standard/", wrap(StandardHandler(deps)));
    router->Handle("/chronological/", wrap(ChronologicalHandler(deps)));
    router->Handle("/query", wrap(SQLQueryHandler(deps)));
    router->Handle("/coverage/", wrap(CoverageHandler(deps)));
    server_.reset();
    server_ = std::make_unique<qv::testing::ServedServer>(
        [router](const http::Request& request, http::ResponseWriter& w,
                 const base::ContextPtr& ctx) { (*router)(request, w, ctx); });
  }

  // The controller's lookup as the service's server adapts it for the endpoints.
  RowKindLookup RowKinds() const {
    return [controller = controller_.get()](
               const std::string& source_id) -> const storage::FetcherPersistable* {
      if (!controller->IsFetcherActive(source_id)) return nullptr;
      return controller->LookupPersistableProto(source_id);
    };
  }

  // The bar timing lookup as the service's server builds it.
  BarTimingLookup BarTimings() const {
    return [controller = controller_.get()](
               const std::string& source_id) -> base::Result<calendar::BarTiming> {
      const storage::FetcherPersistable* record = controller->LookupPersistableProto(source_id);
      if (record == nullptr) return base::Error("not configured");
      return fetchers::BarTimingOf(*record, controller->LookupBarInterval(source_id));
    };
  }

  std::uint16_t Port() const { return server_->Port(); }
  // One request on a fresh connection; a response that does not arrive whole fails the test.
  qv::testing::HttpResponse Request(std::string_view method, std::string_view target,
                                    std::string_view body = "") {
    base::Result<qv::testing::HttpResponse> response =
        qv::testing::Fetch(Port(), method, target, {}, body);
    EXPECT_TRUE(response.ok()) << method << " " << target << ": " << response.error().Message();
    return response.ok() ? *response : qv::testing::HttpResponse{};
  }
  qv::testing::HttpResponse Get(std::string_view target) { return Request("GET", target); }
  qv::testing::HttpResponse Query(std::string_view body) { return Request("POST", "/query", body); }

  // Creates both tables and fills them: bars of AAPL at 1, 5 and 9 ms, of MSFT at 6 and of "A/B"
  // at 3 (no two at the same time, so the newest-first order is total); the tickers AAPL, then
  // MSFT.
  void FillTables() {
    Exec(storage::SqliteCreateTableSql(*controller_->LookupPersistableProto("stockbarspolygon")));
    Exec(storage::SqliteCreateTableSql(*controller_->LookupPersistableProto("tickerslistpolygon")));
    for (auto [ticker, ms] :
         {std::pair{"AAPL", 1}, {"AAPL", 5}, {"AAPL", 9}, {"MSFT", 6}, {"A/B", 3}}) {
      Exec(
          "INSERT INTO polygon_stock_bars (ticker, timestamp_ms, open, high, low, close, volume, "
          "vwap, transactions) VALUES ('" +
          std::string(ticker) + "', " + std::to_string(ms) + ", " + std::to_string(ms) +
          ".5, 10, 0.25, 3, 1000, NULL, " + std::to_string(ms) + ")");
    }
    for (std::string_view ticker : {"AAPL", "MSFT"}) {
      Exec("INSERT INTO polygon_tickers (ticker, name, active, updated_at) VALUES ('" +
           std::string(ticker) + "', 'Name of " + std::string(ticker) +
           "', 1, '2024-01-02 03:04:05')");
    }
  }

  // A bar row as the JSON export renders it.
  static std::string BarJson(std::string_view ticker, int ms) {
    return "{\"ticker\":\"" + std::string(ticker) + "\",\"timestamp_ms\":" + std::to_string(ms) +
           ",\"open\":" + std::to_string(ms) +
           ".5,\"high\":10.0,\"low\":0.25,\"close\":3.0,"
           "\"volume\":1000.0,\"vwap\":null,\"transactions\":" +
           std::to_string(ms) + "}";
  }
  static std::string BarCsv(std::string_view ticker, int ms) {
    return std::string(ticker) + "," + std::to_string(ms) + "," + std::to_string(ms) +
           ".5,10.0,0.25,3.0,1000.0,," + std::to_string(ms) + "\n";
  }
  static constexpr std::string_view kBarHeader =
      "ticker,timestamp_ms,open,high,low,close,volume,vwap,transactions\n";
  static constexpr std::string_view kTickerHeader =
      "ticker,name,market,locale,primary_exchange,type,active,currency_name,cik,composite_figi,"
      "share_class_figi,delisted_utc,last_updated_utc,updated_at\n";

  void Exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath().c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

  std::string dbPath() const { return (dir_ / "quorvane-database.db").string(); }

  qv::testing::TempDir dir_;
  std::unique_ptr<storage::Storage> storage_;
  std::unique_ptr<controller::Controller> controller_;
  std::unique_ptr<qv::testing::ServedServer> server_;
};

}  // namespace qv::endpoints::testing
