/*
 * Gives the column contract shared by every Polygon bar, plus the option kind's filter argument.
 * Schema has nine columns with (ticker, timestamp_ms) as the unique key, and Values writes the
 * fields in that same order. GroupingColumns splits stored series by ticker. generateJobs only
 * forwards to Storage::GenerateTimeBoundJobs.
 */
#include "fetchers/kinds/polygon_bars.h"

#include <fmt/format.h>

#include <chrono>

#include "storage/storage.h"

namespace qv::fetchers {

// Built once and shared by every bar, whatever its kind.
const std::vector<std::string>& PolygonBar::GroupingColumns() const {
  static const std::vector<std::string> kGrouping{"ticker"};
  return kGrouping;
}

const storage::TableSchema& PolygonBar::Schema() const {
  using storage::ColumnType;
  // vwap and transactions are the only columns without the third flag; the key columns match
  // GroupingColumns plus TimestampColumn.
  static const storage::TableSchema kSchema({{"ticker", ColumnType::kText, true},
                                             {"timestamp_ms", ColumnType::kInteger, true},
                                             {"open", ColumnType::kReal, true},
                                             {"high", ColumnType::kReal, true},
                                             {"low", ColumnType::kReal, true},
                                             {"close", ColumnType::kReal, true},
                                             {"volume", ColumnType::kReal, true},
                                             {"vwap", ColumnType::kReal},
                                             {"transactions", ColumnType::kInteger}},
                                            {"ticker", "timestamp_ms"}, "unique_ticker_timestamp");
  return kSchema;
}

void PolygonBar::Values(storage::ValueSink& out) const {
  // The order must match Schema's column list; a swap would store values under the wrong columns.
  out.AddAll(std::string_view(Ticker), Timestamp, Open, High, Low, Close, Volume, VWAP,
             Transactions);
}

base::Result<std::vector<storage::TimeBoundJob>> PolygonBar::generateJobs(
    const base::Context& ctx, storage::Storage& storage, const storage::SpecifierSource& source,
    const std::string& filter, const std::vector<storage::SqlValue>& args) const {
  return storage.GenerateTimeBoundJobs(ctx, *this, source, filter, args);
}

// Bound to "expiration_date_ms >= ?". The cutoff is now minus eight days, in Unix ms. A contract
// stored at its expiry day's midnight UTC, say day 3, matches until day 11 00:00 UTC. A stored 0
// is always below the cutoff, so those contracts are left out.
std::vector<storage::SqlValue> bar_kinds::Option::FilterArgs() {
  using std::chrono::days;
  // The expiry day itself, then the week after it.
  constexpr auto kFetchedAfterExpiryDate = days(1) + days(7);
  const auto since = std::chrono::system_clock::now() - kFetchedAfterExpiryDate;
  return storage::SqlArgs(static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since.time_since_epoch()).count()));
}

}  // namespace qv::fetchers
