#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::fake {

// One row of the Polygon tickers list (stocks, indices, forex and crypto). Empty optional texts
// are left out of the JSON, as the provider leaves out what a row does not have.
struct TickerRow {
  std::string ticker;
  std::string name;
  std::string market;  // "stocks", "indices", "fx", "crypto"
  std::string locale;  // "us" or "global"
  std::string primary_exchange;
  std::string type;
  bool active = true;
  std::string currency_name;
  std::string currency_symbol;
  std::string base_currency_name;
  std::string base_currency_symbol;
  std::string cik;
  std::string composite_figi;
  std::string share_class_figi;
  std::string source_feed;
  std::string last_updated_utc;
  std::string delisted_utc;
  std::string ipo_date;  // YYYY-MM-DD, for the Alpha Vantage listing
};

struct OptionContract {
  std::string ticker;  // "O:AAPL260116C00190000"
  std::string underlying_ticker;
  std::string contract_type;  // "call" / "put"
  std::string exercise_style;
  std::string expiration_date;      // YYYY-MM-DD
  std::int64_t expiration_day = 0;  // days since the epoch
  double strike_price = 0;
  int shares_per_contract = 100;
  std::string primary_exchange;
  std::string cfi;
  bool adjusted = false;  // a contract adjusted after a corporate action: carries "correction"
                          // and "additional_underlyings"
};

struct FuturesContract {
  std::string ticker;  // "ESM6"
  std::string product_code;
  std::string name;
  std::string trading_venue;
  std::string group_code;
  std::string type;  // "single" / "combo"
  std::int64_t first_trade_day = 0;
  std::int64_t last_trade_day = 0;
  std::int64_t settlement_day = 0;
  std::string maturity;  // contract month, YYYYMM
  double tick_size = 0;
  int max_order_quantity = 0;
};

// The synthetic reference data: every list is built once, deterministically from its size and the
// current New York date (option expiries and futures months sit around it), sorted by ticker.
//
// Thread safety: immutable after construction.
class SyntheticUniverse {
 public:
  // Larger requests are cut to this; symbols have at most four letters.
  static constexpr int kMaxStockTickers = 100000;

  SyntheticUniverse(int stock_tickers, std::int64_t today_local_day);

  const std::vector<TickerRow>& Tickers() const { return tickers_; }  // every market
  const std::vector<OptionContract>& Options() const { return options_; }
  const std::vector<FuturesContract>& Futures() const { return futures_; }
  std::int64_t Today() const { return today_; }

  // The stock row of `symbol`, or null.
  const TickerRow* FindStock(const std::string& symbol) const;
  const OptionContract* FindOption(const std::string& ticker) const;
  // True for a ticker the provider lists: a stock, index, currency pair or option contract,
  // spelled with its market's prefix ("I:", "C:", "X:", "O:").
  bool Knows(const std::string& ticker) const;

 private:
  void addStocks(int count);
  void addIndices(int count);
  void addCurrencyPairs(int forex_count, int crypto_count);
  void addOptions(int underlyings);
  void addFutures(int products);

  std::int64_t today_;
  std::vector<TickerRow> tickers_;
  std::vector<OptionContract> options_;
  std::vector<FuturesContract> futures_;
};

std::string FormatDate(std::int64_t day);  // YYYY-MM-DD
std::optional<std::int64_t> ParseDate(const std::string& text);

}  // namespace qv::fake
