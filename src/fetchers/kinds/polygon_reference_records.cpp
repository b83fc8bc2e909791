#include "fetchers/kinds/polygon_reference_records.h"

#include <fmt/format.h>

#include "fetchers/kinds/updated_at.h"

namespace qv::fetchers {

const std::vector<std::string>& PolygonListRow::ConflictPK() const {
  static const std::vector<std::string> kConflict{"ticker"};
  return kConflict;
}

// ---- Stock tickers and indices --------------------------------------------------------------

const std::vector<std::string>& PolygonTickerFields::ColumnNames() const {
  static const std::vector<std::string> kColumns{"ticker",
                                                 "name",
                                                 "market",
                                                 "locale",
                                                 "primary_exchange",
                                                 "type",
                                                 "active",
                                                 "currency_name",
                                                 "cik",
                                                 "composite_figi",
                                                 "share_class_figi",
                                                 "delisted_utc",
                                                 "last_updated_utc",
                                                 "updated_at"};
  return kColumns;
}

std::string PolygonTickerFields::CreateTableSQL() const {
  return fmt::format(R"(CREATE TABLE IF NOT EXISTS {} (
    ticker TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    market TEXT,
    locale TEXT,
    primary_exchange TEXT,
    type TEXT,
    active BOOLEAN NOT NULL,
    currency_name TEXT,
    cik TEXT,
    composite_figi TEXT,
    share_class_figi TEXT,
    delisted_utc TEXT,
    last_updated_utc TEXT,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
))",
                     TableName());
}

void PolygonTickerFields::Values(storage::ValueSink& out) const {
  out.AddAll(Ticker, Name, Market, Locale, PrimaryExchange, Type, Active, CurrencyName, CIK,
             CompositeFIGI, ShareClassFIGI, DelistedUTC, LastUpdatedUTC, UpdatedAtNow());
}

// ---- Forex pairs ----------------------------------------------------------------------------

const std::vector<std::string>& PolygonForexPair::ColumnNames() const {
  static const std::vector<std::string> kColumns{"ticker",
                                                 "name",
                                                 "market",
                                                 "locale",
                                                 "primary_exchange",
                                                 "type",
                                                 "active",
                                                 "currency_name",
                                                 "currency_symbol",
                                                 "base_currency_name",
                                                 "base_currency_symbol",
                                                 "composite_figi",
                                                 "share_class_figi",
                                                 "cik",
                                                 "source_feed",
                                                 "last_updated_utc",
                                                 "delisted_utc",
                                                 "updated_at"};
  return kColumns;
}

std::string PolygonForexPair::CreateTableSQL() const {
  return R"(CREATE TABLE IF NOT EXISTS polygon_forex_pairs (
    ticker TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    market TEXT,
    locale TEXT,
    primary_exchange TEXT,
    type TEXT,
    active BOOLEAN NOT NULL,
    currency_name TEXT,
    currency_symbol TEXT,
    base_currency_name TEXT,
    base_currency_symbol TEXT,
    composite_figi TEXT,
    share_class_figi TEXT,
    cik TEXT,
    source_feed TEXT,
    last_updated_utc TEXT, -- ISO string from Polygon
    delisted_utc TEXT, -- ISO string from Polygon
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
))";
}

void PolygonForexPair::Values(storage::ValueSink& out) const {
  out.AddAll(Ticker, Name, Market, Locale, PrimaryExchange, Type, Active, CurrencyName,
             CurrencySymbol, BaseCurrencyName, BaseCurrencySymbol, CompositeFIGI, ShareClassFIGI,
             CIK, SourceFeed, LastUpdatedUTC, DelistedUTC, UpdatedAtNow());
}

// ---- Crypto pairs ---------------------------------------------------------------------------

const std::vector<std::string>& PolygonCryptoPair::ColumnNames() const {
  static const std::vector<std::string> kColumns{"ticker",
                                                 "name",
                                                 "market",
                                                 "locale",
                                                 "primary_exchange",
                                                 "type",
                                                 "active",
                                                 "currency_name",
                                                 "composite_figi",
                                                 "share_class_figi",
                                                 "cik",
                                                 "last_updated_utc",
                                                 "delisted_utc",
                                                 "updated_at"};
  return kColumns;
}

std::string PolygonCryptoPair::CreateTableSQL() const {
  return R"(CREATE TABLE IF NOT EXISTS polygon_crypto_pairs (
    ticker TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    market TEXT,
    locale TEXT,
    primary_exchange TEXT,
    type TEXT,
    active BOOLEAN NOT NULL,
    currency_name TEXT,
    composite_figi TEXT,
    share_class_figi TEXT,
    cik TEXT,
    last_updated_utc TEXT,
    delisted_utc TEXT,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
))";
}

void PolygonCryptoPair::Values(storage::ValueSink& out) const {
  out.AddAll(Ticker, Name, Market, Locale, PrimaryExchange, Type, Active, CurrencyName,
             CompositeFIGI, ShareClassFIGI, CIK, LastUpdatedUTC, DelistedUTC, UpdatedAtNow());
}

// ---- Futures contracts ----------------------------------------------------------------------

const std::vector<std::string>& PolygonFutureContract::ColumnNames() const {
  static const std::vector<std::string> kColumns{"ticker",
                                                 "name",
                                                 "product_code",
                                                 "type",
                                                 "trading_venue",
                                                 "active",
                                                 "as_of",
                                                 "first_trade_date",
                                                 "last_trade_date",
                                                 "settlement_date",
                                                 "maturity",
                                                 "days_to_maturity",
                                                 "min_order_quantity",
                                                 "max_order_quantity",
                                                 "trade_tick_size",
                                                 "settlement_tick_size",
                                                 "spread_tick_size",
                                                 "updated_at"};
  return kColumns;
}

std::string PolygonFutureContract::CreateTableSQL() const {
  return R"(CREATE TABLE IF NOT EXISTS polygon_futures_contracts (
    ticker TEXT PRIMARY KEY,
    name TEXT,
    product_code TEXT NOT NULL,
    type TEXT NOT NULL, -- 'single' or 'combo'
    trading_venue TEXT NOT NULL,
    active BOOLEAN,
    as_of TEXT, -- YYYY-MM-DD
    first_trade_date TEXT, -- YYYY-MM-DD
    last_trade_date TEXT, -- YYYY-MM-DD
    settlement_date TEXT, -- YYYY-MM-DD
    maturity TEXT, -- contract month, or YYYYMMDD for daily contracts
    days_to_maturity INTEGER,
    min_order_quantity INTEGER,
    max_order_quantity INTEGER,
    trade_tick_size REAL,
    settlement_tick_size REAL,
    spread_tick_size REAL,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
))";
}

void PolygonFutureContract::Values(storage::ValueSink& out) const {
  out.AddAll(Ticker, Name, ProductCode, Type, TradingVenue, Active, AsOf, FirstTradeDate,
             LastTradeDate, SettlementDate, Maturity, DaysToMaturity, MinOrderQuantity,
             MaxOrderQuantity, TradeTickSize, SettlementTickSize, SpreadTickSize, UpdatedAtNow());
}

}  // namespace qv::fetchers
