/*
 * Describes the four reference-row layouts to storage. Each Schema builds its column list once, in
 * a function-local static, and returns that same object on every call. Each Values pushes the
 * row's fields into the sink in the same column order, ending with an "updated_at" read from the
 * clock at the moment Values runs. Stock tickers and indices share one layout through
 * PolygonTickerFields, so both tables get identical columns. A type's Schema and Values must
 * change together.
 */
#include "fetchers/kinds/polygon_reference_records.h"

#include <fmt/format.h>

#include "fetchers/kinds/updated_at.h"

namespace qv::fetchers {

// ---- Stock tickers and indices --------------------------------------------------------------

const storage::TableSchema& PolygonTickerFields::Schema() const {
  using storage::ColumnType;
  // Built on the first call only; later calls from any thread get this object. The closing
  // {"ticker"} list names the same column that AsSourceSpecifierColumnName reports.
  static const storage::TableSchema kSchema(
      {{"ticker", ColumnType::kText, true},
       {"name", ColumnType::kText, true},
       {"market", ColumnType::kText},
       {"locale", ColumnType::kText},
       {"primary_exchange", ColumnType::kText},
       {"type", ColumnType::kText},
       {"active", ColumnType::kBoolean, true},
       {"currency_name", ColumnType::kText},
       {"cik", ColumnType::kText},
       {"composite_figi", ColumnType::kText},
       {"share_class_figi", ColumnType::kText},
       {"delisted_utc", ColumnType::kText},
       {"last_updated_utc", ColumnType::kText},
       {"updated_at", ColumnType::kTimestamp, true, "CURRENT_TIMESTAMP"}},
      {"ticker"});
  return kSchema;
}

void PolygonTickerFields::Values(storage::ValueSink& out) const {
  // Fourteen values for the fourteen columns above, in their order. CIK precedes the FIGI fields
  // here, unlike the forex and crypto layouts, so a new field must follow this schema's order, not
  // another type's.
  out.AddAll(Ticker, Name, Market, Locale, PrimaryExchange, Type, Active, CurrencyName, CIK,
             CompositeFIGI, ShareClassFIGI, DelistedUTC, LastUpdatedUTC, UpdatedAtNow());
}

// ---- Forex pairs ----------------------------------------------------------------------------

const storage::TableSchema& PolygonForexPair::Schema() const {
  using storage::ColumnType;
  // Only the forex layout has currency symbols, base currency and source feed. Its two UTC columns
  // keep the provider's text as Values passes it, unparsed.
  static const storage::TableSchema kSchema(
      {{"ticker", ColumnType::kText, true},
       {"name", ColumnType::kText, true},
       {"market", ColumnType::kText},
       {"locale", ColumnType::kText},
       {"primary_exchange", ColumnType::kText},
       {"type", ColumnType::kText},
       {"active", ColumnType::kBoolean, true},
       {"currency_name", ColumnType::kText},
       {"currency_symbol", ColumnType::kText},
       {"base_currency_name", ColumnType::kText},
       {"base_currency_symbol", ColumnType::kText},
       {"composite_figi", ColumnType::kText},
       {"share_class_figi", ColumnType::kText},
       {"cik", ColumnType::kText},
       {"source_feed", ColumnType::kText},
       {"last_updated_utc", ColumnType::kText, false, "", "ISO string from Polygon"},
       {"delisted_utc", ColumnType::kText, false, "", "ISO string from Polygon"},
       {"updated_at", ColumnType::kTimestamp, true, "CURRENT_TIMESTAMP"}},
      {"ticker"});
  return kSchema;
}

void PolygonForexPair::Values(storage::ValueSink& out) const {
  // Seventeen fields plus the clock text, in column order. Here last_updated comes before
  // delisted, the reverse of the stock layout.
  out.AddAll(Ticker, Name, Market, Locale, PrimaryExchange, Type, Active, CurrencyName,
             CurrencySymbol, BaseCurrencyName, BaseCurrencySymbol, CompositeFIGI, ShareClassFIGI,
             CIK, SourceFeed, LastUpdatedUTC, DelistedUTC, UpdatedAtNow());
}

// ---- Crypto pairs ---------------------------------------------------------------------------

const storage::TableSchema& PolygonCryptoPair::Schema() const {
  using storage::ColumnType;
  // The column names and types match the stock layout. The order differs: cik follows the FIGI
  // columns and last_updated_utc precedes delisted_utc.
  static const storage::TableSchema kSchema(
      {{"ticker", ColumnType::kText, true},
       {"name", ColumnType::kText, true},
       {"market", ColumnType::kText},
       {"locale", ColumnType::kText},
       {"primary_exchange", ColumnType::kText},
       {"type", ColumnType::kText},
       {"active", ColumnType::kBoolean, true},
       {"currency_name", ColumnType::kText},
       {"composite_figi", ColumnType::kText},
       {"share_class_figi", ColumnType::kText},
       {"cik", ColumnType::kText},
       {"last_updated_utc", ColumnType::kText},
       {"delisted_utc", ColumnType::kText},
       {"updated_at", ColumnType::kTimestamp, true, "CURRENT_TIMESTAMP"}},
      {"ticker"});
  return kSchema;
}

void PolygonCryptoPair::Values(storage::ValueSink& out) const {
  // The std::optional members go to the sink as they are. A field the provider left out or sent as
  // null is therefore stored as NULL, not empty text.
  out.AddAll(Ticker, Name, Market, Locale, PrimaryExchange, Type, Active, CurrencyName,
             CompositeFIGI, ShareClassFIGI, CIK, LastUpdatedUTC, DelistedUTC, UpdatedAtNow());
}

// ---- Futures contracts ----------------------------------------------------------------------

const storage::TableSchema& PolygonFutureContract::Schema() const {
  using storage::ColumnType;
  static const storage::TableSchema kSchema(
      {{"ticker", ColumnType::kText, true},
       {"name", ColumnType::kText},
       {"product_code", ColumnType::kText, true},
       {"type", ColumnType::kText, true, "", "'single' or 'combo'"},
       {"trading_venue", ColumnType::kText, true},
       {"active", ColumnType::kBoolean},
       {"as_of", ColumnType::kText, false, "", "YYYY-MM-DD"},
       {"first_trade_date", ColumnType::kText, false, "", "YYYY-MM-DD"},
       {"last_trade_date", ColumnType::kText, false, "", "YYYY-MM-DD"},
       {"settlement_date", ColumnType::kText, false, "", "YYYY-MM-DD"},
       {"maturity", ColumnType::kText, false, "",
        "contract month, or YYYYMMDD for daily contracts"},
       {"days_to_maturity", ColumnType::kInteger},
       {"min_order_quantity", ColumnType::kInteger},
       {"max_order_quantity", ColumnType::kInteger},
       {"trade_tick_size", ColumnType::kReal},
       {"settlement_tick_size", ColumnType::kReal},
       {"spread_tick_size", ColumnType::kReal},
       {"updated_at", ColumnType::kTimestamp, true, "CURRENT_TIMESTAMP"}},
      {"ticker"});
  return kSchema;
}

void PolygonFutureContract::Values(storage::ValueSink& out) const {
  // Seventeen fields in column order. The optional integers and doubles reach the sink unchanged,
  // so an absent tick size is stored as NULL rather than 0.
  out.AddAll(Ticker, Name, ProductCode, Type, TradingVenue, Active, AsOf, FirstTradeDate,
             LastTradeDate, SettlementDate, Maturity, DaysToMaturity, MinOrderQuantity,
             MaxOrderQuantity, TradeTickSize, SettlementTickSize, SpreadTickSize, UpdatedAtNow());
}

}  // namespace qv::fetchers
