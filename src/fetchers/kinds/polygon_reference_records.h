#pragma once

// Rows of the Polygon reference lists: stock tickers, indices, forex pairs, crypto pairs and
// futures contracts. Each list is a table of its own whose primary key "ticker" is also the upsert
// target and the column that bar fetchers read their tickers from. Every row ends with
// "updated_at", the local time at which its values were taken.
//
// Plain value types: safe to copy and to hand between threads. Every method but Values answers
// the same for every value of a type.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/persistable.h"

namespace qv::fetchers {

// A reference list's row: ticker primary key, no dependencies.
class PolygonListRow : public storage::SpecifierSource {
 public:
  std::vector<const storage::SpecifierSource*> Dependencies() const override { return {}; }
  std::string AsSourceSpecifierColumnName() const override { return "ticker"; }
};

// The layout shared by stock tickers and indices. Absent text is empty, absent "active" false.
class PolygonTickerFields : public PolygonListRow {
 public:
  std::string Ticker;
  std::string Name;
  std::string Market;
  std::string Locale;
  std::string PrimaryExchange;
  std::string Type;
  bool Active = false;
  std::string CurrencyName;
  std::string CIK;
  std::string CompositeFIGI;
  std::string ShareClassFIGI;
  std::string DelistedUTC;
  std::string LastUpdatedUTC;

  const storage::TableSchema& Schema() const override;
  void Values(storage::ValueSink& out) const override;
};

// A stock ticker (market "stocks", type "CS"); table "polygon_tickers".
class PolygonTicker final : public PolygonTickerFields {
 public:
  std::string TableName() const override { return "polygon_tickers"; }
  storage::FetcherCategory Category() const override {
    return storage::FetcherCategory::PolygonStocks;
  }
};

// An index ("I:SPX"); table "polygon_indices".
class PolygonIndex final : public PolygonTickerFields {
 public:
  std::string TableName() const override { return "polygon_indices"; }
  storage::FetcherCategory Category() const override {
    return storage::FetcherCategory::PolygonIndices;
  }
};

// A currency pair ("C:EURUSD"); table "polygon_forex_pairs". Absent text is empty.
class PolygonForexPair final : public PolygonListRow {
 public:
  std::string Ticker;
  std::string Name;
  std::string Market;
  std::string Locale;
  std::string PrimaryExchange;
  std::string Type;
  bool Active = false;
  std::string CurrencyName;
  std::string CurrencySymbol;
  std::string BaseCurrencyName;
  std::string BaseCurrencySymbol;
  std::string CompositeFIGI;
  std::string ShareClassFIGI;
  std::string CIK;
  std::string SourceFeed;
  std::string LastUpdatedUTC;
  std::string DelistedUTC;

  const storage::TableSchema& Schema() const override;
  std::string TableName() const override { return "polygon_forex_pairs"; }
  void Values(storage::ValueSink& out) const override;
  storage::FetcherCategory Category() const override {
    return storage::FetcherCategory::PolygonForex;
  }
};

// A crypto pair ("X:BTCUSD"); table "polygon_crypto_pairs". The optional fields are NULL when
// the provider leaves them out or sends null.
class PolygonCryptoPair final : public PolygonListRow {
 public:
  std::string Ticker;
  std::string Name;
  std::string Market;
  std::string Locale;
  std::optional<std::string> PrimaryExchange;
  std::string Type;
  bool Active = false;
  std::optional<std::string> CurrencyName;
  std::optional<std::string> CompositeFIGI;
  std::optional<std::string> ShareClassFIGI;
  std::optional<std::string> CIK;
  std::optional<std::string> LastUpdatedUTC;
  std::optional<std::string> DelistedUTC;

  const storage::TableSchema& Schema() const override;
  std::string TableName() const override { return "polygon_crypto_pairs"; }
  void Values(storage::ValueSink& out) const override;
  storage::FetcherCategory Category() const override {
    return storage::FetcherCategory::PolygonCrypto;
  }
};

// A futures contract ("ESM6"); table "polygon_futures_contracts". The optional fields are NULL
// when the provider leaves them out or sends null. `AsOf` is the day the contract's data describe:
// "as_of" in the older answer, "date" in the current one.
class PolygonFutureContract final : public PolygonListRow {
 public:
  std::string Ticker;
  std::optional<std::string> Name;
  std::string ProductCode;
  std::string Type;  // "single" or "combo"
  std::string TradingVenue;
  std::optional<bool> Active;
  std::optional<std::string> AsOf;
  std::optional<std::string> FirstTradeDate;
  std::optional<std::string> LastTradeDate;
  std::optional<std::string> SettlementDate;
  std::optional<std::string> Maturity;
  std::optional<std::int64_t> DaysToMaturity;
  std::optional<std::int64_t> MinOrderQuantity;
  std::optional<std::int64_t> MaxOrderQuantity;
  std::optional<double> TradeTickSize;
  std::optional<double> SettlementTickSize;
  std::optional<double> SpreadTickSize;

  const storage::TableSchema& Schema() const override;
  std::string TableName() const override { return "polygon_futures_contracts"; }
  void Values(storage::ValueSink& out) const override;
  storage::FetcherCategory Category() const override {
    return storage::FetcherCategory::PolygonFutures;
  }
};

}  // namespace qv::fetchers
