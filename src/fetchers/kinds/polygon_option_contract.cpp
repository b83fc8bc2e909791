/*
 * Implements the option-contract row: its table columns, its values in the same order, and helpers
 * shared by the fetch and the page decoding. UTCDateMillis turns a strict YYYY-MM-DD text into
 * Unix milliseconds. FillExpirationMillis applies it to contracts whose millisecond field is still
 * 0. EscapePathSegment percent-encodes a contract ticker for use as one request path segment.
 */
#include "fetchers/kinds/polygon_option_contract.h"

#include <chrono>

#include "fetchers/kinds/updated_at.h"

namespace qv::fetchers {

const storage::TableSchema& PolygonOptionContract::Schema() const {
  using storage::ColumnType;
  // The schema is built once on first use and shared by every row. Its column order is the order
  // in which Values adds values, so the two must change together.
  static const storage::TableSchema kSchema(
      {{"ticker", ColumnType::kText, true},
       {"underlying_ticker", ColumnType::kText, true},
       {"contract_type", ColumnType::kText, true},
       {"exercise_style", ColumnType::kText},
       {"strike_price", ColumnType::kReal, true},
       {"expiration_date", ColumnType::kText, true, "", "YYYY-MM-DD"},
       {"expiration_date_ms", ColumnType::kInteger, true},
       {"shares_per_contract", ColumnType::kInteger},
       {"primary_exchange", ColumnType::kText},
       {"cfi", ColumnType::kText},
       {"correction", ColumnType::kInteger},
       {"updated_at", ColumnType::kTimestamp, true, "CURRENT_TIMESTAMP"}},
      {"ticker"});
  return kSchema;
}

void PolygonOptionContract::Values(storage::ValueSink& out) const {
  // updated_at takes the value of UpdatedAtNow() at each call.
  out.AddAll(Ticker, UnderlyingTicker, ContractType, ExerciseStyle, StrikePrice, ExpirationDate,
             ExpirationDateMS, SharesPerContract, PrimaryExchange, CFI, Correction, UpdatedAtNow());
}

std::optional<std::int64_t> UTCDateMillis(std::string_view date) {
  // The length and dash checks reject texts such as "2024-1-5" or "2024/01/05" before any digit is
  // read.
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  auto number = [&date](std::size_t from, std::size_t length) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = from; i < from + length; ++i) {
      // Any non-digit, including a sign or a blank, makes the whole date invalid.
      if (date[i] < '0' || date[i] > '9') return std::nullopt;
      value = value * 10 + (date[i] - '0');
    }
    return value;
  };
  const auto year = number(0, 4);
  const auto month = number(5, 2);
  const auto day = number(8, 2);
  if (!year || !month || !day) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{*year},
                                        std::chrono::month{static_cast<unsigned>(*month)},
                                        std::chrono::day{static_cast<unsigned>(*day)}};
  // ok() rejects month 0 or 13 and any day past the end of its month, such as 2024-02-30 or
  // 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  const std::chrono::sys_days days{ymd};
  // Example: "1970-01-02" is one day after the epoch and gives 86400000. Dates before 1970 give
  // negative values.
  return std::chrono::duration_cast<std::chrono::milliseconds>(days.time_since_epoch()).count();
}

void FillExpirationMillis(std::vector<PolygonOptionContract>& contracts) {
  for (PolygonOptionContract& contract : contracts) {
    // A text that fails to parse leaves ExpirationDateMS at 0.
    if (contract.ExpirationDateMS != 0 || contract.ExpirationDate.empty()) continue;
    if (auto millis = UTCDateMillis(contract.ExpirationDate)) contract.ExpirationDateMS = *millis;
  }
}

std::string EscapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto keeps = [](unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
      case '-':
      case '_':
      case '.':
      case '~':
      case '$':
      case '&':
      case '+':
      case ':':
      case '=':
      case '@':
        return true;
      default:
        return false;
    }
  };
  std::string out;
  // The reserve is only a lower bound, since each escaped byte takes three characters.
  out.reserve(segment.size());
  for (char ch : segment) {
    // The byte is taken as unsigned so that bytes from 0x80 up index the hex table by their high
    // nibble instead of going negative.
    const auto c = static_cast<unsigned char>(ch);
    if (keeps(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // Example: '?' (0x3F) becomes "%3F", and a byte 0xC3 becomes "%C3".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace qv::fetchers
