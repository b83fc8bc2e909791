#include "fetchers/kinds/polygon_bars.h"

#include <fmt/format.h>

#include <chrono>

#include "storage/storage.h"

namespace qv::fetchers {

const std::vector<std::string>& PolygonBar::ColumnNames() const {
  static const std::vector<std::string> kColumns{
      "ticker", "timestamp_ms", "open", "high", "low", "close", "volume", "vwap", "transactions"};
  return kColumns;
}

const std::vector<std::string>& PolygonBar::ConflictPK() const {
  static const std::vector<std::string> kConflict{"ticker", "timestamp_ms"};
  return kConflict;
}

const std::vector<std::string>& PolygonBar::GroupingColumns() const {
  static const std::vector<std::string> kGrouping{"ticker"};
  return kGrouping;
}

std::string PolygonBar::CreateTableSQL() const {
  return fmt::format(R"(CREATE TABLE IF NOT EXISTS {} (
    id INTEGER PRIMARY KEY,
    ticker TEXT NOT NULL,
    timestamp_ms INTEGER NOT NULL,
    open REAL NOT NULL,
    high REAL NOT NULL,
    low REAL NOT NULL,
    close REAL NOT NULL,
    volume REAL NOT NULL,
    vwap REAL,
    transactions INTEGER,
    CONSTRAINT unique_ticker_timestamp UNIQUE (ticker, timestamp_ms)
))",
                     TableName());
}

void PolygonBar::Values(storage::ValueSink& out) const {
  out.AddAll(std::string_view(Ticker), Timestamp, Open, High, Low, Close, Volume, VWAP,
             Transactions);
}

base::Result<std::vector<storage::TimeBoundJob>> PolygonBar::generateJobs(
    const base::Context& ctx, storage::Storage& storage, const storage::SpecifierSource& source,
    const std::string& filter, const std::vector<storage::SqlValue>& args) const {
  return storage.GenerateTimeBoundJobs(ctx, *this, source, filter, args);
}

std::vector<storage::SqlValue> bar_kinds::Option::FilterArgs() {
  using std::chrono::days;
  // The expiry day itself, then the week after it.
  constexpr auto kFetchedAfterExpiryDate = days(1) + days(7);
  const auto since = std::chrono::system_clock::now() - kFetchedAfterExpiryDate;
  return storage::SqlArgs(static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since.time_since_epoch()).count()));
}

}  // namespace qv::fetchers
