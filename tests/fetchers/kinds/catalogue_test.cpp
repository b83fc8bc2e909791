#include "fetchers/kinds/catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "config/fetcher_category.h"
#include "fetchers/kinds/fetcher_types.h"
#include "storage/sqlite/sqlite_ddl.h"
#include "storage/sqlite/sqlite_storage.h"
#include "storage/storage.h"
#include "support/temp_dir.h"

namespace qv::fetchers {
namespace {

using ::testing::ElementsAreArray;

// Columns as the database reports them: "name TYPE", then " NN" for NOT NULL, " PKn" for the n-th
// primary-key column and " =default" for a default.
std::vector<std::string> describeColumns(sqlite3* db, const std::string& table) {
  std::vector<std::string> columns;
  sqlite3_stmt* stmt = nullptr;
  // In table_info, column 1 is the name, 2 the declared type, 3 the not-null flag, 4 the default
  // and 5 the primary-key position. The default is appended before the key, as in "symbol TEXT NN
  // PK1" and "updated_at TIMESTAMP NN =CURRENT_TIMESTAMP".
  const std::string sql = "PRAGMA table_info(\"" + table + "\")";
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string column = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    column += " ";
    column += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2));
    if (sqlite3_column_int(stmt, 3) != 0) column += " NN";
    if (sqlite3_column_type(stmt, 4) != SQLITE_NULL)
      column += std::string(" =") + reinterpret_cast<const char*>(sqlite3_column_text(stmt, 4));
    if (const int pk = sqlite3_column_int(stmt, 5); pk != 0) column += " PK" + std::to_string(pk);
    columns.push_back(std::move(column));
  }
  sqlite3_finalize(stmt);
  return columns;
}

// The column lists of the table's UNIQUE constraints (not its primary key), comma-joined.
std::vector<std::string> uniqueConstraints(sqlite3* db, const std::string& table) {
  std::vector<std::string> uniques;
  sqlite3_stmt* list = nullptr;
  const std::string sql = "PRAGMA index_list(\"" + table + "\")";
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &list, nullptr), SQLITE_OK);
  while (sqlite3_step(list) == SQLITE_ROW) {
    // index_list column 3 gives an index's origin: "u" for a UNIQUE constraint, "pk" for a primary
    // key and "c" for CREATE INDEX. Only "u" is kept.
    const std::string origin = reinterpret_cast<const char*>(sqlite3_column_text(list, 3));
    if (origin != "u") continue;
    const std::string index = reinterpret_cast<const char*>(sqlite3_column_text(list, 1));
    sqlite3_stmt* info = nullptr;
    const std::string info_sql = "PRAGMA index_info(\"" + index + "\")";
    EXPECT_EQ(sqlite3_prepare_v2(db, info_sql.c_str(), -1, &info, nullptr), SQLITE_OK);
    std::string columns;
    while (sqlite3_step(info) == SQLITE_ROW) {
      if (!columns.empty()) columns += ",";
      // index_info column 2 holds a column name, listed in index order.
      columns += reinterpret_cast<const char*>(sqlite3_column_text(info, 2));
    }
    sqlite3_finalize(info);
    uniques.push_back(columns);
  }
  sqlite3_finalize(list);
  return uniques;
}

// Polygon tickers and indices share this layout.
const std::vector<std::string> kTickerColumns = {
    "ticker TEXT PK1",
    "name TEXT NN",
    "market TEXT",
    "locale TEXT",
    "primary_exchange TEXT",
    "type TEXT",
    "active BOOLEAN NN",
    "currency_name TEXT",
    "cik TEXT",
    "composite_figi TEXT",
    "share_class_figi TEXT",
    "delisted_utc TEXT",
    "last_updated_utc TEXT",
    "updated_at TIMESTAMP NN =CURRENT_TIMESTAMP",
};
// Polygon bars use a surrogate integer id key. SQLite reports id without NN, and the other columns
// are not part of any key.
const std::vector<std::string> kBarColumns = {
    "id INTEGER PK1", "ticker TEXT NN",       "timestamp_ms INTEGER NN", "open REAL NN",
    "high REAL NN",   "low REAL NN",          "close REAL NN",           "volume REAL NN",
    "vwap REAL",      "transactions INTEGER",
};

struct ExpectedKind {
  std::string type, provider, fetcher, record, table;
  UpdateStrategy strategy;
  config::FetcherCategory category;
  // Written in the string form that describeColumns produces.
  std::vector<std::string> columns;  // as the database describes them
  std::vector<std::string> conflict;
  std::vector<std::string> unique;  // UNIQUE constraints besides the primary key
  std::string specifier;            // lists: the specifier column
  std::string source_table;         // bars: the table the jobs come from
};

// Kinds are looked up by type and provider, so this order is not checked; only the count must
// match DataKinds.
std::vector<ExpectedKind> expectedKinds() {
  using C = config::FetcherCategory;
  const auto list = UpdateStrategy::kSnapshot;
  const auto bars = UpdateStrategy::kTimeBound;
  // Polygon bars resolve conflicts on ticker and timestamp through a UNIQUE constraint beside the
  // id key. Alpha Vantage bars make the same pair their primary key and have no UNIQUE constraint.
  const std::vector<std::string> bar_conflict = {"ticker", "timestamp_ms"};
  const std::vector<std::string> bar_unique = {"ticker,timestamp_ms"};
  return {
      {"tickerslist",
       "polygon",
       "TickersFetcher",
       "PolygonTicker",
       "polygon_tickers",
       list,
       C::PolygonStocks,
       kTickerColumns,
       {"ticker"},
       {},
       "ticker",
       ""},
      {"tickerslist",
       "alphavantage",
       "TickersFetcher",
       "AlphaVantageTicker",
       "alphavantage_tickers",
       list,
       C::AVStocks,
       {"symbol TEXT PK1", "name TEXT NN", "exchange TEXT", "asset_type TEXT", "ipo_date DATE",
        "delisting_date DATE", "status TEXT", "updated_at TIMESTAMP NN =CURRENT_TIMESTAMP"},
       {"symbol"},
       {},
       "symbol",
       ""},
      {"indiceslist",
       "polygon",
       "IndicesFetcher",
       "PolygonIndex",
       "polygon_indices",
       list,
       C::PolygonIndices,
       kTickerColumns,
       {"ticker"},
       {},
       "ticker",
       ""},
      {"forexpairs",
       "polygon",
       "ForexPairsFetcher",
       "PolygonForexPair",
       "polygon_forex_pairs",
       list,
       C::PolygonForex,
       {"ticker TEXT PK1", "name TEXT NN", "market TEXT", "locale TEXT", "primary_exchange TEXT",
        "type TEXT", "active BOOLEAN NN", "currency_name TEXT", "currency_symbol TEXT",
        "base_currency_name TEXT", "base_currency_symbol TEXT", "composite_figi TEXT",
        "share_class_figi TEXT", "cik TEXT", "source_feed TEXT", "last_updated_utc TEXT",
        "delisted_utc TEXT", "updated_at TIMESTAMP NN =CURRENT_TIMESTAMP"},
       {"ticker"},
       {},
       "ticker",
       ""},
      {"cryptopairs",
       "polygon",
       "CryptoPairsFetcher",
       "PolygonCryptoPair",
       "polygon_crypto_pairs",
       list,
       C::PolygonCrypto,
       {"ticker TEXT PK1", "name TEXT NN", "market TEXT", "locale TEXT", "primary_exchange TEXT",
        "type TEXT", "active BOOLEAN NN", "currency_name TEXT", "composite_figi TEXT",
        "share_class_figi TEXT", "cik TEXT", "last_updated_utc TEXT", "delisted_utc TEXT",
        "updated_at TIMESTAMP NN =CURRENT_TIMESTAMP"},
       {"ticker"},
       {},
       "ticker",
       ""},
      {"futureslist",
       "polygon",
       "FuturesFetcher",
       "PolygonFutureContract",
       "polygon_futures_contracts",
       list,
       C::PolygonFutures,
       {"ticker TEXT PK1", "name TEXT", "product_code TEXT NN", "type TEXT NN",
        "trading_venue TEXT NN", "active BOOLEAN", "as_of TEXT", "first_trade_date TEXT",
        "last_trade_date TEXT", "settlement_date TEXT", "maturity TEXT", "days_to_maturity INTEGER",
        "min_order_quantity INTEGER", "max_order_quantity INTEGER", "trade_tick_size REAL",
        "settlement_tick_size REAL", "spread_tick_size REAL",
        "updated_at TIMESTAMP NN =CURRENT_TIMESTAMP"},
       {"ticker"},
       {},
       "ticker",
       ""},
      {"optionslist",
       "polygon",
       "OptionContractsFetcher",
       "PolygonOptionContract",
       "polygon_option_contracts",
       list,
       C::PolygonOptions,
       {"ticker TEXT PK1", "underlying_ticker TEXT NN", "contract_type TEXT NN",
        "exercise_style TEXT", "strike_price REAL NN", "expiration_date TEXT NN",
        "expiration_date_ms INTEGER NN", "shares_per_contract INTEGER", "primary_exchange TEXT",
        "cfi TEXT", "correction INTEGER", "updated_at TIMESTAMP NN =CURRENT_TIMESTAMP"},
       {"ticker"},
       {},
       "ticker",
       ""},
      {"stockbars", "polygon", "StockBarsFetcher", "PolygonStockBar", "polygon_stock_bars", bars,
       C::PolygonStocks, kBarColumns, bar_conflict, bar_unique, "", "polygon_tickers"},
      {"optionbars", "polygon", "OptionBarsFetcher", "PolygonOptionBar", "polygon_option_bars",
       bars, C::PolygonOptions, kBarColumns, bar_conflict, bar_unique, "",
       "polygon_option_contracts"},
      {"indicesbars", "polygon", "IndicesBarsFetcher", "PolygonIndexBar", "polygon_index_bars",
       bars, C::PolygonIndices, kBarColumns, bar_conflict, bar_unique, "", "polygon_indices"},
      {"cryptobars", "polygon", "CryptoBarsFetcher", "PolygonCryptoBar", "polygon_crypto_bars",
       bars, C::PolygonCrypto, kBarColumns, bar_conflict, bar_unique, "", "polygon_crypto_pairs"},
      {"forexbars", "polygon", "ForexBarsFetcher", "PolygonForexBar", "polygon_forex_bars", bars,
       C::PolygonForex, kBarColumns, bar_conflict, bar_unique, "", "polygon_forex_pairs"},
      {"stockbars",
       "alphavantage",
       "StockBarsFetcher",
       "AVStockBar",
       "alphavantage_stock_bars",
       bars,
       C::AVStocks,
       {"symbol TEXT NN PK1", "timestamp_ms INTEGER NN PK2", "open REAL NN", "high REAL NN",
        "low REAL NN", "close REAL NN", "volume INTEGER NN"},
       {"symbol", "timestamp_ms"},
       {},
       "",
       "alphavantage_tickers"},
  };
}

// The columns a write sets: every column of the table except the bars' assigned "id".
std::vector<std::string> writtenColumns(const std::vector<std::string>& described) {
  // For kBarColumns this gives ticker, timestamp_ms, open and the rest, without id; other tables
  // keep every name.
  std::vector<std::string> names;
  for (const std::string& column : described) {
    std::string name = column.substr(0, column.find(' '));
    if (name != "id") names.push_back(std::move(name));
  }
  return names;
}

TEST(Catalogue, EveryKindHasItsTableColumnsKeysCategoryAndSource) {
  const std::vector<ExpectedKind> expected = expectedKinds();
  ASSERT_EQ(DataKinds().size(), expected.size());

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // Closes the in-memory database even when an ASSERT returns early.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> closer(db, sqlite3_close);

  for (const ExpectedKind& want : expected) {
    SCOPED_TRACE(want.type + "/" + want.provider);
    const DataKind* kind = FindDataKind(want.type, want.provider);
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->FetcherType, want.fetcher);
    EXPECT_EQ(kind->RecordType, want.record);
    EXPECT_EQ(kind->Strategy, want.strategy);
    ASSERT_NE(FetcherForType(want.type), nullptr);
    EXPECT_EQ(FetcherForType(want.type)->Name(), want.fetcher);

    const storage::FetcherPersistable& record = *kind->ZeroRecord;
    EXPECT_EQ(record.TableName(), want.table);
    EXPECT_EQ(record.Category(), want.category);
    EXPECT_THAT(record.ConflictPK(), ElementsAreArray(want.conflict));

    const std::string create = storage::SqliteCreateTableSql(record.Schema(), record.TableName());
    // An rfind at position 0 tests whether the statement starts with the given text.
    EXPECT_EQ(create.rfind("CREATE TABLE IF NOT EXISTS " + want.table, 0), 0u) << create;
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, create.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error != nullptr ? error : "") << "\n"
        << create;
    EXPECT_THAT(describeColumns(db, want.table), ElementsAreArray(want.columns));
    EXPECT_THAT(uniqueConstraints(db, want.table), ElementsAreArray(want.unique));
    // The names a record writes must follow table order, with id left out.
    EXPECT_THAT(record.ColumnNames(), ElementsAreArray(writtenColumns(want.columns)));

    std::vector<storage::SqlValue> values;
    storage::ValueSink sink(values);
    record.Values(sink);
    // Values must give exactly one value per written column, or the binding would not line up.
    EXPECT_EQ(values.size(), record.ColumnNames().size());

    // Snapshot records must name a specifier column and have no dependencies. Time-bound records
    // must group first by their conflict key's first column and depend on exactly one source
    // table.
    if (want.strategy == UpdateStrategy::kSnapshot) {
      const auto* source = dynamic_cast<const storage::SpecifierSource*>(&record);
      ASSERT_NE(source, nullptr);
      EXPECT_EQ(source->AsSourceSpecifierColumnName(), want.specifier);
      EXPECT_TRUE(record.Dependencies().empty());
    } else {
      const auto* series = dynamic_cast<const storage::TimeBoundPersistable*>(&record);
      ASSERT_NE(series, nullptr);
      EXPECT_EQ(series->TimestampColumn(), "timestamp_ms");
      ASSERT_FALSE(series->GroupingColumns().empty());
      EXPECT_EQ(series->GroupingColumns().front(), want.conflict.front());
      ASSERT_EQ(record.Dependencies().size(), 1u);
      EXPECT_EQ(record.Dependencies().front()->TableName(), want.source_table);
    }
  }
}

// The statements carry the comments the column notes ask for.
TEST(Catalogue, CreateStatementsCarryTheirColumnComments) {
  const std::string forex =
      storage::SqliteCreateTableSql(*FindDataKind("forexpairs", "polygon")->ZeroRecord);
  // Each note follows its column's comma as an SQL line comment.
  EXPECT_NE(forex.find("last_updated_utc TEXT, -- ISO string from Polygon"), std::string::npos)
      << forex;
  EXPECT_NE(forex.find("delisted_utc TEXT, -- ISO string from Polygon"), std::string::npos)
      << forex;
  const std::string futures =
      storage::SqliteCreateTableSql(*FindDataKind("futureslist", "polygon")->ZeroRecord);
  // The futures notes must mention these format and type words.
  for (const char* needle : {"single", "combo", "YYYY-MM-DD", "YYYYMMDD"})
    EXPECT_NE(futures.find(needle), std::string::npos) << needle << "\n" << futures;
}

// A zero record of every kind fits its own table: the writer creates the table, binds one value
// per column and satisfies every NOT NULL.
TEST(Catalogue, ZeroRecordOfEveryKindIsWritable) {
  testing::TempDir dir;
  auto ctx = base::Context::Background();
  auto opened = storage::SqliteStorage::Open(*ctx, (dir / "kinds.db").string());
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  storage::Storage& db = *opened.value();
  for (const DataKind& kind : DataKinds()) {
    SCOPED_TRACE(std::string(kind.RecordType));
    // Wraps one record as a one-row list, so the writer's list interface can take the zero record.
    struct One final : storage::PersistableList {
      const storage::Persistable* row;
      std::size_t size() const override { return 1; }
      const storage::Persistable& at(std::size_t) const override { return *row; }
    } one;
    one.row = kind.ZeroRecord;
    // The writer creates the table when needed. A failure here means the zero record breaks a NOT
    // NULL or binds the wrong number of values.
    base::Result<void> written = db.WriteDataToTable(*ctx, one, kind.ZeroRecord->TableName(), {});
    EXPECT_TRUE(written.ok()) << written.error().Message();
  }
}

TEST(FetcherTypes, EstimatedInvalidationDuration) {
  using namespace std::chrono;
  struct Case {
    std::string type, provider, interval;
    // Lists expect 24 hours; bars expect one interval, with 1Month counted as 30 days, i.e.
    // 2,592,000 s. An empty interval gives zero.
    nanoseconds want;
  } cases[] = {
      {"tickerslist", "polygon", "", hours(24)},
      {"optionslist", "polygon", "", hours(24)},
      {"futureslist", "polygon", "", hours(24)},
      {"stockbars", "polygon", "1Sec", seconds(1)},
      {"stockbars", "alphavantage", "1Min", seconds(60)},
      {"optionbars", "polygon", "5Min", seconds(300)},
      {"indicesbars", "polygon", "30Min", seconds(1'800)},
      {"cryptobars", "polygon", "1Hour", seconds(3'600)},
      {"forexbars", "polygon", "1Day", seconds(86'400)},
      {"stockbars", "polygon", "7Day", seconds(604'800)},
      {"stockbars", "alphavantage", "1Month", seconds(2'592'000)},
      {"stockbars", "polygon", "", nanoseconds::zero()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.provider + " " + c.interval);
    config::JSONFetcher fetcher{.Type = c.type, .ProviderID = c.provider};
    fetcher.Metadata = config::NewMetadataFor(c.type, c.provider).value();
    // List metadata is not time-bound, so only bars get the interval.
    if (config::TimeBoundMeta* bars =
            const_cast<config::TimeBoundMeta*>(config::AsTimeBoundMeta(fetcher.Metadata))) {
      bars->Interval = c.interval;
    }
    EXPECT_EQ(FetcherForType(c.type)->EstimatedInvalidationDuration(fetcher), c.want);
  }
  // A bars type reads only its own metadata kind.
  config::JSONFetcher mismatched{.Type = "indicesbars", .ProviderID = "polygon"};
  config::JSONStockBarsFetcherPG stock;
  stock.Interval = "1Day";
  mismatched.Metadata = stock;
  EXPECT_EQ(FetcherForType("indicesbars")->EstimatedInvalidationDuration(mismatched),
            std::chrono::nanoseconds::zero());
}

TEST(FetcherTypes, ProviderTheTypeDoesNotServeIsReportedWithoutAnyWork) {
  FetchJobData job;
  job.Ctx = base::Context::Background();
  job.FetcherCfg = config::JSONFetcher{.Type = "optionslist", .ProviderID = "alphavantage"};
  base::WaitGroup writes;
  // The type is not served by this provider, so the error returns before the consumer factory,
  // which only makes empty consumers, is ever used.
  std::optional<errors::CustomError> err =
      FetcherForType("optionslist")
          ->FetchAndStore(
              job, [](const std::string&) -> GenericPageConsumer { return {}; }, writes);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Kind, errors::CustomErrorKind::KindUnsupportedProvider);
  EXPECT_EQ(err->Err->Message(),
            "Provider (alphavantage) not implemented for: optionslistalphavantage");
  // Unknown types have no fetcher, and an unserved pair has no catalogue entry.
  EXPECT_EQ(FetcherForType("nosuchtype"), nullptr);
  EXPECT_EQ(FindDataKind("optionslist", "alphavantage"), nullptr);
}

}  // namespace
}  // namespace qv::fetchers
