#pragma once

// Rows of the five Polygon aggregates tables: stock, option, index, crypto and forex bars. They
// share one layout and differ only in their table, lane and the reference table (with its row
// filter) that names the tickers to fetch.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fetchers/kinds/polygon_option_contract.h"
#include "fetchers/kinds/polygon_reference_records.h"
#include "storage/persistable.h"
#include "storage/sqlite/value.h"

namespace qv::fetchers {

// The ticker of a bar. All bars of one page carry the same ticker, and option tickers are too
// long for the small-string buffer, so the text is held once and shared: copying a bar costs a
// reference count, not an allocation. Immutable once set; safe to share between threads.
class BarTicker {
 public:
  BarTicker() = default;
  BarTicker(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  BarTicker(const char* text) : BarTicker(std::string(text)) {}

  const std::string& str() const { return text_ ? *text_ : emptyText(); }
  operator std::string_view() const { return str(); }
  bool empty() const { return str().empty(); }

  friend bool operator==(const BarTicker& a, std::string_view b) { return a.str() == b; }

 private:
  static const std::string& emptyText() {
    static const std::string kEmpty;
    return kEmpty;
  }
  std::shared_ptr<const std::string> text_;
};

// The fields and column contract of every Polygon bar. Absent numbers decode to 0, and "vwap" and
// "transactions" are always written as numbers.
class PolygonBar : public storage::TimeBoundPersistable {
 public:
  BarTicker Ticker;            // the job's ticker, not decoded from the page
  std::int64_t Timestamp = 0;  // start of the bar, Unix ms
  double Open = 0;
  double High = 0;
  double Low = 0;
  double Close = 0;
  double Volume = 0;
  double VWAP = 0;
  std::int64_t Transactions = 0;

  const storage::TableSchema& Schema() const override;
  void Values(storage::ValueSink& out) const override;
  const std::vector<std::string>& GroupingColumns() const override;
  std::string TimestampColumn() const override { return "timestamp_ms"; }

 protected:
  // Storage::GenerateTimeBoundJobs with this row; out of line so that this header needs no
  // storage.h.
  base::Result<std::vector<storage::TimeBoundJob>> generateJobs(
      const base::Context& ctx, storage::Storage& storage, const storage::SpecifierSource& source,
      const std::string& filter, const std::vector<storage::SqlValue>& args) const;
};

// One bar kind over its traits `Kind`, which provide:
//   static constexpr std::string_view kTable;               the bars table
//   static constexpr storage::FetcherCategory kCategory;    the rate-limit lane
//   static constexpr std::string_view kDecodeMessage;       the prefix of a page's decode error
//   using Source = ...;                                     the reference row listing the tickers
//   static constexpr std::string_view kFilter;              the row filter on the source table
//   static std::vector<storage::SqlValue> FilterArgs();     its arguments, taken per call
//   static constexpr bool kListDropsEntriesByItself;        its bars outlive their list entry
template <class Kind>
class PolygonBarOf : public PolygonBar {
 public:
  using Traits = Kind;

  std::string TableName() const override { return std::string(Kind::kTable); }
  storage::FetcherCategory Category() const override { return Kind::kCategory; }
  std::vector<const storage::SpecifierSource*> Dependencies() const override {
    return {&zeroSource()};
  }
  base::Result<std::vector<storage::TimeBoundJob>> GetListOfJobs(
      const base::Context& ctx, storage::Storage& storage) const override {
    const std::vector<storage::SqlValue> args = Kind::FilterArgs();
    return generateJobs(ctx, storage, zeroSource(), std::string(Kind::kFilter), args);
  }
  bool DeletesSeriesLeavingTheList() const override { return !Kind::kListDropsEntriesByItself; }

 private:
  static const typename Kind::Source& zeroSource() {
    static const typename Kind::Source kZero;
    return kZero;
  }
};

// The traits of the five kinds.
namespace bar_kinds {
// Sources whose rows carry "active": only active tickers get a job.
struct ActiveSource {
  static constexpr bool kListDropsEntriesByItself = false;
  static constexpr std::string_view kFilter = "active = ?";
  static std::vector<storage::SqlValue> FilterArgs() { return storage::SqlArgs(true); }
};
struct Stock : ActiveSource {
  static constexpr std::string_view kTable = "polygon_stock_bars";
  static constexpr storage::FetcherCategory kCategory = storage::FetcherCategory::PolygonStocks;
  static constexpr std::string_view kDecodeMessage = "unmarshal Polygon bars JSON";
  using Source = PolygonTicker;
};
// Contracts until a week after their expiry day's session has closed (late corrections still
// arrive then): `expiration_date_ms` is the expiry date's midnight UTC, and the session closes
// later that same UTC day. Those whose expiration is unknown, stored as 0, are left out. The
// contracts list drops a contract once it has expired; its bars stay.
struct Option {
  static constexpr bool kListDropsEntriesByItself = true;
  static constexpr std::string_view kTable = "polygon_option_bars";
  static constexpr storage::FetcherCategory kCategory = storage::FetcherCategory::PolygonOptions;
  static constexpr std::string_view kDecodeMessage = "unmarshal Polygon option bars JSON";
  using Source = PolygonOptionContract;
  static constexpr std::string_view kFilter = "expiration_date_ms >= ?";
  static std::vector<storage::SqlValue> FilterArgs();
};
struct Index : ActiveSource {
  static constexpr std::string_view kTable = "polygon_index_bars";
  static constexpr storage::FetcherCategory kCategory = storage::FetcherCategory::PolygonIndices;
  static constexpr std::string_view kDecodeMessage = "unmarshal Polygon index bars JSON";
  using Source = PolygonIndex;
};
struct Crypto : ActiveSource {
  static constexpr std::string_view kTable = "polygon_crypto_bars";
  static constexpr storage::FetcherCategory kCategory = storage::FetcherCategory::PolygonCrypto;
  static constexpr std::string_view kDecodeMessage = "unmarshal crypto bars";
  using Source = PolygonCryptoPair;
};
struct Forex : ActiveSource {
  static constexpr std::string_view kTable = "polygon_forex_bars";
  static constexpr storage::FetcherCategory kCategory = storage::FetcherCategory::PolygonForex;
  static constexpr std::string_view kDecodeMessage = "unmarshal forex bars";
  using Source = PolygonForexPair;
};
}  // namespace bar_kinds

class PolygonStockBar final : public PolygonBarOf<bar_kinds::Stock> {};
class PolygonOptionBar final : public PolygonBarOf<bar_kinds::Option> {};
class PolygonIndexBar final : public PolygonBarOf<bar_kinds::Index> {};
class PolygonCryptoBar final : public PolygonBarOf<bar_kinds::Crypto> {};
class PolygonForexBar final : public PolygonBarOf<bar_kinds::Forex> {};

}  // namespace qv::fetchers
