/*
 * Builds the fake provider's reference data once. It makes stocks (a fixed known head, then names
 * and symbols drawn from stable hashes of each index), indices, forex and crypto pairs, option
 * chains on the first eligible stocks, and quarterly futures with calendar spreads. Every value
 * comes from fixed tables, the requested size and the day given to the constructor, so equal
 * inputs give equal lists. Order matters in the constructor: options are drawn from tickers_ while
 * it still holds stocks in creation order, and only then are the three lists sorted by ticker so
 * that FindOption and Knows can binary search.
 */
#include "fake_provider/synthetic_universe.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <set>
#include <string_view>

#include "fake_provider/market_calendar.h"
#include "fake_provider/stable_hash.h"

namespace qv::fake {
namespace {

struct KnownStock {
  const char* ticker;
  const char* name;
  const char* exchange;
  const char* type;
};

// A recognisable head of the list, so tests and demos can name tickers that always exist.
constexpr std::array<KnownStock, 12> kKnownStocks = {{
    {"A", "Agilent Technologies Inc.", "XNYS", "CS"},
    {"AA", "Alcoa Corporation", "XNYS", "CS"},
    {"AAPL", "Apple Inc.", "XNAS", "CS"},
    {"MSFT", "Microsoft Corp", "XNAS", "CS"},
    {"NVDA", "Nvidia Corp", "XNAS", "CS"},
    {"TSLA", "Tesla, Inc. Common Stock", "XNAS", "CS"},
    {"AMZN", "Amazon.Com Inc", "XNAS", "CS"},
    {"GOOGL", "Alphabet Inc. Class A", "XNAS", "CS"},
    {"BRK.B", "Berkshire Hathaway Inc. Class B", "XNYS", "CS"},
    {"SPY", "SPDR S&P 500 ETF Trust", "ARCX", "ETF"},
    {"QQQ", "Invesco QQQ Trust, Series 1", "XNAS", "ETF"},
    {"IBM", "International Business Machines Corp", "XNYS", "CS"},
}};

constexpr std::array<std::pair<const char*, const char*>, 6> kKnownIndices = {{
    {"I:SPX", "Standard & Poor's 500"},
    {"I:NDX", "Nasdaq-100"},
    {"I:DJI", "Dow Jones Industrial Average"},
    {"I:VIX", "CBOE Volatility Index"},
    {"I:RUT", "Russell 2000 Index"},
    {"I:COMP", "Nasdaq Composite"},
}};

// Order matters: crypto pairs pick their quotes by index (1, 0, 2), and forex pairs are made in
// table order.
constexpr std::array<std::pair<const char*, const char*>, 16> kCurrencies = {{
    {"EUR", "Euro"},
    {"USD", "United States Dollar"},
    {"GBP", "British Pound"},
    {"JPY", "Japanese Yen"},
    {"AUD", "Australian Dollar"},
    {"CAD", "Canadian Dollar"},
    {"CHF", "Swiss Franc"},
    {"NZD", "New Zealand Dollar"},
    {"SEK", "Swedish Krona"},
    {"NOK", "Norwegian Krone"},
    {"MXN", "Mexican Peso"},
    {"SGD", "Singapore Dollar"},
    {"HKD", "Hong Kong Dollar"},
    {"ZAR", "South African Rand"},
    {"PLN", "Polish Zloty"},
    {"TRY", "Turkish Lira"},
}};

constexpr std::array<std::pair<const char*, const char*>, 12> kCoins = {{
    {"BTC", "Bitcoin"},
    {"ETH", "Ethereum"},
    {"SOL", "Solana"},
    {"XRP", "Ripple"},
    {"ADA", "Cardano"},
    {"DOGE", "Dogecoin"},
    {"LTC", "Litecoin"},
    {"DOT", "Polkadot"},
    {"AVAX", "Avalanche"},
    {"LINK", "Chainlink"},
    {"XLM", "Stellar"},
    {"BCH", "Bitcoin Cash"},
}};

struct FuturesProduct {
  const char* code;
  const char* venue;
  const char* group;
  double tick;
};

// addFutures takes a prefix of this table, from two products up to all eight; MNQ shares NQ's
// group code.
constexpr std::array<FuturesProduct, 8> kFuturesProducts = {{
    {"ES", "XCME", "ES", 0.25},
    {"NQ", "XCME", "NQ", 0.25},
    {"CL", "XNYM", "CL", 0.01},
    {"GC", "XCEC", "GC", 0.1},
    {"ZN", "XCBT", "ZN", 0.015625},
    {"6E", "XCME", "6E", 0.00005},
    {"ZC", "XCBT", "ZC", 0.25},
    {"MNQ", "XCME", "NQ", 0.25},
}};

constexpr std::string_view kSyllables[] = {"vor", "ta",  "len", "qui", "ro", "mar", "zen", "ex",
                                           "sol", "tri", "dan", "cor", "ni", "ber", "lux", "pa"};
constexpr std::string_view kSuffixes[] = {
    "Inc.", "Corp.", "Holdings Inc.", "Group Ltd.", "Technologies Inc.", "Therapeutics Inc."};

// Builds a capitalised name of two or three syllables, the count set by the hash's lowest bit and
// each syllable picked by one of the hash's next bytes: the syllables "vor" and "ta" give "Vorta".
std::string syntheticWord(std::uint64_t h) {
  std::string word;
  int syllables = 2 + static_cast<int>(h % 2);
  for (int i = 0; i < syllables; ++i) {
    word += kSyllables[(h >> (8 * (i + 1))) % std::size(kSyllables)];
  }
  // Every syllable starts with a lowercase letter, so this shift capitalises the word.
  word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

// Each character is the hash modulo the 31-character alphabet of digits and consonants, and the
// hash is remixed before the next character, so one seed yields a code of any length.
std::string alnumCode(std::uint64_t h, int length) {
  static constexpr std::string_view kChars = "0123456789BCDFGHJKLMNPQRSTVWXYZ";
  std::string out;
  for (int i = 0; i < length; ++i) {
    out.push_back(kChars[h % kChars.size()]);
    h = Mix64(h);
  }
  return out;
}

// Zero-pads a value below 2,000,000 to ten digits: 1234 gives "0000001234".
std::string cikFor(std::uint64_t h) {
  return fmt::format("{:010d}", h % 2000000);
}

// The third Friday of a month, moved to the Thursday before when it is a holiday.
std::int64_t monthlyExpiry(int year, int month) {
  std::int64_t first = DaysFromCivil({year, month, 1});
  // With Sunday as 0 and Friday as 5, (5 - weekday + 7) % 7 steps to the first Friday, and 14 more
  // days reach the third: in a month starting on a Wednesday (3), the first Friday is the 3rd and
  // the third Friday is the 17th.
  std::int64_t friday = first + (5 - Weekday(first) + 7) % 7 + 14;
  // Only the Friday is checked; the Thursday before it is taken as it is.
  return IsTradingDay(friday) ? friday : friday - 1;
}

// The Friday of the week holding `day` (Monday to Sunday), moved to the Thursday before when it
// is a holiday: the weekly expiry of that week.
std::int64_t weeklyExpiry(std::int64_t day) {
  // (weekday + 6) % 7 is how many days the day lies past Monday, with Sunday counting as 6, so
  // this lands on Monday and then adds four days.
  std::int64_t friday = day - (Weekday(day) + 6) % 7 + 4;
  return IsTradingDay(friday) ? friday : friday - 1;
}

void shiftMonth(int& year, int& month, int delta) {
  // Works on a count of months so that any delta carries across years: month 11 plus 3 gives index
  // 12Y+13, which is year Y+1, month 2.
  int index = year * 12 + (month - 1) + delta;
  year = index / 12;
  month = index % 12 + 1;
}

}  // namespace

std::string FormatDate(std::int64_t day) {
  CivilDate date = CivilFromDays(day);
  return fmt::format("{:04d}-{:02d}-{:02d}", date.year, date.month, date.day);
}

std::optional<std::int64_t> ParseDate(const std::string& text) {
  int year = 0, month = 0, day = 0;
  char dash1 = 0, dash2 = 0;
  // Needs exactly ten characters; %4d and %2d read the numbers, and the two %c fields must be
  // dashes.
  if (text.size() != 10 ||
      std::sscanf(text.c_str(), "%4d%c%2d%c%2d", &year, &dash1, &month, &dash2, &day) != 5) {
    return std::nullopt;
  }
  // Rejects months outside 1 to 12 and days past the month's length, so a 31st in a 30-day month
  // fails instead of rolling over.
  if (dash1 != '-' || dash2 != '-' || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month)) {
    return std::nullopt;
  }
  return DaysFromCivil({year, month, day});
}

SyntheticUniverse::SyntheticUniverse(int stock_tickers, std::int64_t today_local_day)
    : today_(today_local_day) {
  // The other counts follow from the stock count: 100 stocks give 10 indices, 12 forex and 12
  // crypto pairs, 25 option underlyings and 5 futures products.
  int stocks = std::clamp(stock_tickers, 1, kMaxStockTickers);
  addStocks(stocks);
  addIndices(std::max(3, stocks / 10));
  addCurrencyPairs(std::max(4, stocks / 8), std::max(4, stocks / 8));
  addOptions(std::max(1, stocks / 4));
  addFutures(std::clamp(stocks / 20, 2, static_cast<int>(kFuturesProducts.size())));
  // Sorting comes last because addOptions relies on tickers_ still being in creation order.
  auto by_ticker = [](const auto& a, const auto& b) { return a.ticker < b.ticker; };
  std::sort(tickers_.begin(), tickers_.end(), by_ticker);
  std::sort(options_.begin(), options_.end(), by_ticker);
  std::sort(futures_.begin(), futures_.end(), by_ticker);
}

void SyntheticUniverse::addStocks(int count) {
  std::string updated = FormatDate(today_) + "T00:00:00Z";
  std::set<std::string> used;
  for (int i = 0; i < count; ++i) {
    // Each stock's values come from one hash of its index, so a row does not depend on how many
    // stocks are made after it.
    std::uint64_t h = HashCombine(HashText("stock"), static_cast<std::uint64_t>(i));
    TickerRow row;
    row.market = "stocks";
    row.locale = "us";
    row.currency_name = "usd";
    row.last_updated_utc = updated;
    if (i < static_cast<int>(kKnownStocks.size())) {
      const KnownStock& known = kKnownStocks[static_cast<std::size_t>(i)];
      row.ticker = known.ticker;
      row.name = known.name;
      row.primary_exchange = known.exchange;
      row.type = known.type;
    } else {
      // Draws one to four letters from bits of the hash, remixing it and retrying until the symbol
      // is new and is not one of the known tickers.
      std::uint64_t attempt = h;
      do {
        int length = 1 + static_cast<int>(attempt % 4);
        row.ticker.clear();
        for (int c = 0; c < length; ++c) {
          row.ticker.push_back(static_cast<char>('A' + (attempt >> (5 * c + 3)) % 26));
        }
        // Every fortieth stock gets a class suffix, starting at index 39.
        if (i % 40 == 39) row.ticker += ".B";
        attempt = Mix64(attempt);
      } while (used.contains(row.ticker) ||
               std::any_of(kKnownStocks.begin(), kKnownStocks.end(),
                           [&](const KnownStock& k) { return row.ticker == k.ticker; }));
      // The index picks the kind: 7k+3 are ETFs, other 11k+5 are ADRC, and the rest are CS. ETFs
      // go to ARCX or BATS by the hash's parity; the others go to XNYS when the hash is a multiple
      // of 3, else to XNAS.
      bool etf = i % 7 == 3;
      row.type = etf ? "ETF" : (i % 11 == 5 ? "ADRC" : "CS");
      row.primary_exchange = etf ? (h % 2 ? "ARCX" : "BATS") : (h % 3 ? "XNAS" : "XNYS");
      row.name =
          etf ? syntheticWord(h) + " Select Sector ETF"
              : syntheticWord(h) + " " + std::string(kSuffixes[(h >> 40) % std::size(kSuffixes)]);
      // Every thirteenth generated stock is inactive; known stocks keep the default active flag.
      row.active = i % 13 != 12;
    }
    used.insert(row.ticker);
    if (row.type != "ETF") row.cik = cikFor(h);
    // Index 17k+4 gets no FIGIs, which leaves those fields empty so they are left out of its JSON.
    if (i % 17 != 4) {
      row.composite_figi = "BBG" + alnumCode(h, 9);
      row.share_class_figi = "BBG" + alnumCode(Mix64(h), 9);
    }
    if (!row.active) {
      // The delisting day is 30 to 929 days before today.
      row.delisted_utc =
          FormatDate(today_ - 30 - static_cast<std::int64_t>(h % 900)) + "T00:00:00Z";
    }
    // A fixed base day plus up to 14,999 days.
    row.ipo_date = FormatDate(DaysFromCivil({1980, 1, 2}) + static_cast<std::int64_t>(h % 15000));
    tickers_.push_back(std::move(row));
  }
}

void SyntheticUniverse::addIndices(int count) {
  std::string updated = FormatDate(today_) + "T00:00:00Z";
  for (int i = 0; i < count; ++i) {
    TickerRow row;
    if (i < static_cast<int>(kKnownIndices.size())) {
      row.ticker = kKnownIndices[static_cast<std::size_t>(i)].first;
      row.name = kKnownIndices[static_cast<std::size_t>(i)].second;
    } else {
      std::uint64_t h = HashCombine(HashText("index"), static_cast<std::uint64_t>(i));
      std::string word = syntheticWord(h);
      std::string code = word.substr(0, 3);
      for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // Synthetic index tickers end in their index, so two indices sharing a name stem still
      // differ: the stem "Vorta" at index 6 gives "I:VOR6".
      row.ticker = fmt::format("I:{}{}", code, i);
      row.name = word + " Composite Index";
    }
    row.market = "indices";
    row.locale = "us";
    row.active = true;
    row.source_feed = "CGIF";
    row.last_updated_utc = updated;
    tickers_.push_back(std::move(row));
  }
}

void SyntheticUniverse::addCurrencyPairs(int forex_count, int crypto_count) {
  std::string updated = FormatDate(today_) + "T00:00:00Z";
  auto pair_row = [&](std::string prefix, std::string market, const auto& base, const auto& quote) {
    TickerRow row;
    row.ticker = prefix + base.first + quote.first;
    row.name = std::string(base.second) + " - " + quote.second;
    row.market = std::move(market);
    row.locale = "global";
    row.active = true;
    row.currency_symbol = quote.first;
    row.currency_name = quote.second;
    row.base_currency_symbol = base.first;
    row.base_currency_name = base.second;
    row.last_updated_utc = updated;
    return row;
  };
  int added = 0;
  // Makes ordered pairs of distinct currencies in table order, in both directions, so EURUSD comes
  // before USDEUR; there are at most 240 pairs, whatever is asked.
  for (std::size_t b = 0; b < kCurrencies.size() && added < forex_count; ++b) {
    for (std::size_t q = 0; q < kCurrencies.size() && added < forex_count; ++q) {
      if (b == q) continue;
      tickers_.push_back(pair_row("C:", "fx", kCurrencies[b], kCurrencies[q]));
      ++added;
    }
  }
  added = 0;
  // Fills all twelve coins against one quote before moving to the next, so four pairs are BTC,
  // ETH, SOL and XRP against USD; there are at most 36.
  for (std::size_t q = 0; q < 3 && added < crypto_count; ++q) {  // quoted in USD, EUR, GBP
    const auto& quote = kCurrencies[q == 0 ? 1 : (q == 1 ? 0 : 2)];
    for (std::size_t b = 0; b < kCoins.size() && added < crypto_count; ++b, ++added) {
      tickers_.push_back(pair_row("X:", "crypto", kCoins[b], quote));
    }
  }
}

void SyntheticUniverse::addOptions(int underlyings) {
  CivilDate today = CivilFromDays(today_);
  int taken = 0;
  // Walks stocks in creation order, so the known head comes first; inactive rows and types other
  // than CS and ETF are skipped without counting.
  for (const TickerRow& stock : tickers_) {
    if (taken >= underlyings) break;
    if (stock.market != "stocks" || !stock.active || (stock.type != "CS" && stock.type != "ETF")) {
      continue;
    }
    ++taken;
    std::uint64_t h = HashText(stock.ticker);
    // A price between 5.00 and 504.99 from the ticker's hash; the same hash also picks the
    // exchange.
    double price = 5.0 + static_cast<double>(h % 50000) / 100.0;
    std::string root = stock.ticker;
    // Symbols in option tickers carry no dot: "BRK.B" becomes "BRKB".
    std::erase(root, '.');
    std::vector<std::int64_t> expiries;
    // Six monthly expiries, from two months back to three ahead, and then this week's weekly
    // expiry when it is not already one of them.
    for (int offset = -2; offset <= 3; ++offset) {
      int year = today.year, month = today.month;
      shiftMonth(year, month, offset);
      expiries.push_back(monthlyExpiry(year, month));
    }
    if (std::int64_t weekly = weeklyExpiry(today_);
        std::find(expiries.begin(), expiries.end(), weekly) == expiries.end()) {
      expiries.push_back(weekly);
    }
    for (std::int64_t expiry : expiries) {
      CivilDate ed = CivilFromDays(expiry);
      for (double factor : {0.9, 1.0, 1.1}) {
        // Strikes sit at 90%, 100% and 110% of the price, rounded to a multiple of 2.5 with 2.5 as
        // the floor: a price of 190 gives 170, 190 and 210.
        double strike = std::max(2.5, std::round(price * factor / 2.5) * 2.5);
        for (bool call : {true, false}) {
          OptionContract c;
          c.underlying_ticker = stock.ticker;
          c.contract_type = call ? "call" : "put";
          c.exercise_style = "american";
          c.expiration_date = FormatDate(expiry);
          c.expiration_day = expiry;
          c.strike_price = strike;
          c.primary_exchange = h % 3 ? "BATO" : "XCBO";
          c.cfi = call ? "OCASPS" : "OPASPS";
          // Root, two-digit year, month and day, C or P, then the strike times 1000 padded to
          // eight digits: a strike of 190 gives "00190000".
          c.ticker =
              fmt::format("O:{}{:02d}{:02d}{:02d}{}{:08d}", root, ed.year % 100, ed.month, ed.day,
                          call ? 'C' : 'P', static_cast<std::int64_t>(std::llround(strike * 1000)));
          // Marks about one contract in 97, chosen by its ticker's hash.
          c.adjusted = HashText(c.ticker) % 97 == 0;
          options_.push_back(std::move(c));
        }
      }
    }
  }
}

void SyntheticUniverse::addFutures(int products) {
  static constexpr char kMonthCodes[] = "FGHJKMNQUVXZ";
  CivilDate today = CivilFromDays(today_);
  for (int p = 0; p < products; ++p) {
    const FuturesProduct& product = kFuturesProducts[static_cast<std::size_t>(p)];
    // Quarterly contracts from half a year back to a year and a half ahead.
    int year = today.year, month = today.month;
    // Goes back six months, then forward to a quarter month (3, 6, 9 or 12), and makes eight
    // quarterly contracts from there.
    shiftMonth(year, month, -6);
    while (month % 3 != 0) shiftMonth(year, month, 1);
    std::vector<FuturesContract> singles;
    for (int q = 0; q < 8; ++q, shiftMonth(year, month, 3)) {
      FuturesContract c;
      c.product_code = product.code;
      // Product code, month letter (F for month 1 through Z for month 12) and the year's last
      // digit: ES in month 6 of a year ending in 6 is "ESM6".
      c.ticker = fmt::format("{}{}{}", product.code, kMonthCodes[month - 1], year % 10);
      c.name = c.ticker + " Future";
      c.trading_venue = product.venue;
      c.group_code = product.group;
      c.type = "single";
      c.last_trade_day = monthlyExpiry(year, month);
      c.settlement_day = c.last_trade_day;
      // 728 days, two 52-week years, before the last trade day.
      c.first_trade_day = c.last_trade_day - 7 * 52 * 2;
      c.maturity = fmt::format("{:04d}{:02d}", year, month);
      c.tick_size = product.tick;
      c.max_order_quantity = 1999;
      singles.push_back(c);
    }
    // Pairs legs 0-1, 3-4 and 6-7, three spreads per product, each copying its first leg's days
    // and codes.
    for (std::size_t i = 0; i + 1 < singles.size(); i += 3) {  // a few calendar spreads
      FuturesContract spread = singles[i];
      spread.ticker = singles[i].ticker + "-" + singles[i + 1].ticker;
      spread.name = spread.ticker + " Calendar Spread";
      spread.type = "combo";
      futures_.push_back(std::move(spread));
    }
    for (auto& c : singles) futures_.push_back(std::move(c));
  }
}

// A linear scan, since the market has to be checked as well as the ticker.
const TickerRow* SyntheticUniverse::FindStock(const std::string& symbol) const {
  for (const TickerRow& row : tickers_) {
    if (row.market == "stocks" && row.ticker == symbol) return &row;
  }
  return nullptr;
}

// Binary search over options_, which the constructor sorted by ticker.
const OptionContract* SyntheticUniverse::FindOption(const std::string& ticker) const {
  auto it =
      std::lower_bound(options_.begin(), options_.end(), ticker,
                       [](const OptionContract& c, const std::string& t) { return c.ticker < t; });
  return it != options_.end() && it->ticker == ticker ? &*it : nullptr;
}

bool SyntheticUniverse::Knows(const std::string& ticker) const {
  // Tickers with the "O:" prefix go to the option list; any other ticker is searched in tickers_,
  // which holds stocks, indices and pairs but not futures.
  if (ticker.starts_with("O:")) return FindOption(ticker) != nullptr;
  auto it = std::lower_bound(tickers_.begin(), tickers_.end(), ticker,
                             [](const TickerRow& r, const std::string& t) { return r.ticker < t; });
  return it != tickers_.end() && it->ticker == ticker;
}

}  // namespace qv::fake
