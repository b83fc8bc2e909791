/*
 * Defines three row kinds, each of whose Values() must emit its columns in its schema's order, and
 * a fixture that gives each test a fresh SQLite database. BarRow names TickerRow as its specifier
 * source, so its jobs come from rows stored in "tickers", while WideRow gives a table of 1001
 * columns. StorageTest writes rows through the Storage interface and reads them back with raw SQL
 * on a connection taken from the storage's pool. Reopen() closes the storage and opens the same
 * file again.
 */
#pragma once

// Row kinds and a fixture shared by the storage tests.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "storage/persistable.h"
#include "storage/sqlite/sqlite_storage.h"
#include "storage/sqlite/sqlite_storage_internal.h"
#include "storage/storage.h"
#include "support/temp_dir.h"

namespace qv::storage::testrows {

// A specifier list: tickers with an active flag; the ticker may be NULL to exercise bad sources.
struct TickerRow final : SpecifierSource {
  std::int64_t id = 0;
  std::optional<std::string> ticker;
  std::int64_t active = 1;

  const TableSchema& Schema() const override {
    // Each entry is a name, a type and a flag that marks the column NOT NULL, as BarRow's "close"
    // shows; the second list is the key. The schema is built once in a static, so every row shares
    // it and the returned reference stays valid.
    static const TableSchema kSchema({{"id", ColumnType::kInteger, true},
                                      {"ticker", ColumnType::kText},
                                      {"active", ColumnType::kInteger, true}},
                                     {"id"});
    return kSchema;
  }
  std::string TableName() const override { return "tickers"; }
  // Values go out in the schema's column order; a row without a ticker sends NULL.
  void Values(ValueSink& out) const override { out.AddAll(id, ticker, active); }
  std::vector<const SpecifierSource*> Dependencies() const override { return {}; }
  FetcherCategory Category() const override { return FetcherCategory::PolygonStocks; }
  // Names the column whose values the dependent kinds make their jobs from.
  std::string AsSourceSpecifierColumnName() const override { return "ticker"; }
};

// A bar series of 8 columns, keyed by (ticker, timestamp_ms); "close" is NOT NULL so that a row
// without it fails its statement.
struct BarRow final : TimeBoundPersistable {
  std::string ticker;
  std::int64_t timestamp_ms = 0;
  double open = 0, high = 0, low = 0;
  // Optional so a test can leave it empty; the default of 0.0 keeps ordinary rows within the NOT
  // NULL rule.
  std::optional<double> close = 0.0;
  double volume = 0;
  std::int64_t transactions = 0;

  static constexpr const char* kTable = "polygon_stock_bars";

  const TableSchema& Schema() const override {
    static const TableSchema kSchema({{"ticker", ColumnType::kText, true},
                                      {"timestamp_ms", ColumnType::kInteger, true},
                                      {"open", ColumnType::kReal},
                                      {"high", ColumnType::kReal},
                                      {"low", ColumnType::kReal},
                                      {"close", ColumnType::kReal, true},
                                      {"volume", ColumnType::kReal},
                                      {"transactions", ColumnType::kInteger}},
                                     {"ticker", "timestamp_ms"});
    return kSchema;
  }
  std::string TableName() const override { return kTable; }
  void Values(ValueSink& out) const override {
    // Same order as the schema; swapping two entries here would store values under the wrong
    // columns.
    out.AddAll(ticker, timestamp_ms, open, high, low, close, volume, transactions);
  }
  std::vector<const SpecifierSource*> Dependencies() const override {
    // Static so the pointer returned below stays valid after the call.
    static const TickerRow kSource;
    return {&kSource};
  }
  FetcherCategory Category() const override { return FetcherCategory::PolygonStocks; }
  base::Result<std::vector<TimeBoundJob>> GetListOfJobs(const base::Context& ctx,
                                                        Storage& storage) const override {
    // Only tickers whose active column equals 1 give jobs; the jobs tests expect bars at 100, 101
    // and 102 for AAPL to give the single job {102, "AAPL"}.
    return storage.GenerateTimeBoundJobs(ctx, *this, TickerRow{}, "active = ?", SqlArgs(1));
  }
  const std::vector<std::string>& GroupingColumns() const override {
    // Each ticker forms its own series when the newest timestamp is looked up.
    static const std::vector<std::string> kGrouping{"ticker"};
    return kGrouping;
  }
  std::string TimestampColumn() const override { return "timestamp_ms"; }
};

// A kind of 1001 columns: "id" and c0..c999.
struct WideRow final : Persistable {
  std::int64_t id = 0;

  const TableSchema& Schema() const override {
    // A lambda run once at the first call builds "id" as the NOT NULL key, then c0 to c999 as
    // nullable integers.
    static const TableSchema kSchema = [] {
      std::vector<ColumnDef> columns{{"id", ColumnType::kInteger, true}};
      for (int i = 0; i < 1000; ++i)
        columns.push_back({"c" + std::to_string(i), ColumnType::kInteger});
      return TableSchema(std::move(columns), {"id"});
    }();
    return kSchema;
  }
  std::string TableName() const override { return "wide"; }
  void Values(ValueSink& out) const override {
    out.Add(id);
    // Column c<i> gets id * 1000 + i, so row 2 carries 2000 in c0 and 2999 in c999, and values
    // differ from row to row.
    for (int i = 0; i < 1000; ++i) out.Add(id * 1000 + i);
  }
};

// MakeBars("AAPL", 3, 100) gives timestamps 100, 101 and 102, volumes 100, 101 and 102 and
// transactions 0, 1 and 2, so (ticker, timestamp_ms) keys never repeat within one call.
inline std::vector<BarRow> MakeBars(const std::string& ticker, int count,
                                    std::int64_t first_ts = 1000, double price = 1.0) {
  std::vector<BarRow> bars;
  for (int i = 0; i < count; ++i) {
    BarRow bar;
    bar.ticker = ticker;
    bar.timestamp_ms = first_ts + i;
    bar.open = bar.high = bar.low = price;
    bar.close = price;
    bar.volume = 100.0 + i;
    bar.transactions = i;
    bars.push_back(bar);
  }
  return bars;
}

// The shape of the kill test's requests.
inline constexpr int kKillTickers = 7;
inline constexpr int kKillRowsPerRequest = 10000;

// The background context that every helper passes to storage calls.
inline const base::Context& Bg() {
  return *base::Context::Background();
}

// A fresh database in a temporary folder; Reopen() simulates a restart of the process.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  void Reopen() {
    // The old storage is released before the same file is opened again. If the open fails, the
    // ASSERT returns early and storage_ stays empty.
    storage_.reset();
    auto opened = SqliteStorage::Open(Bg(), (dir_ / "quorvane-database.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    storage_ = std::move(opened).value();
  }

  template <class Row>
  void Write(const std::vector<Row>& rows, const std::string& table,
             const IndexList& indexes = {}) {
    // Fails the test with the storage's message when the write fails; `indexes` is handed on with
    // the rows.
    auto written = storage_->WriteDataToTable(Bg(), RowSpan<Row>(rows), table, indexes);
    ASSERT_TRUE(written.ok()) << written.error().Message();
  }

  // Runs a one-value integer query on the pool.
  std::int64_t QueryInt(const std::string& sql) {
    auto conn = detail::StorageInternals::pool(*storage_).Acquire(Bg());
    EXPECT_TRUE(conn.ok());
    auto stmt = (*conn)->Prepare(sql);
    EXPECT_TRUE(stmt.ok()) << sql << ": " << stmt.error().Message();
    auto row = stmt->Step();
    // Only column 0 of the first row is read; a query that returns no row fails this expectation.
    EXPECT_TRUE(row.ok() && *row) << sql;
    return stmt->ColumnInt(0);
  }

  std::vector<std::string> QueryTexts(const std::string& sql) {
    auto conn = detail::StorageInternals::pool(*storage_).Acquire(Bg());
    EXPECT_TRUE(conn.ok());
    auto stmt = (*conn)->Prepare(sql);
    EXPECT_TRUE(stmt.ok()) << sql << ": " << stmt.error().Message();
    std::vector<std::string> out;
    while (true) {
      auto row = stmt->Step();
      EXPECT_TRUE(row.ok());
      // Stops at the last row or at the first error; an error also fails the expectation above.
      if (!row.ok() || !*row) break;
      out.emplace_back(stmt->ColumnText(0));
    }
    return out;
  }

  void Exec(const std::string& sql) {
    auto conn = detail::StorageInternals::pool(*storage_).Acquire(Bg());
    ASSERT_TRUE(conn.ok());
    auto done = (*conn)->Exec(Bg(), sql);
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error().Message();
  }

  // Sorted names of the indexes on a table, automatic ones excluded.
  std::vector<std::string> IndexesOn(const std::string& table) {
    return QueryTexts("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='" + table +
                      "' AND name NOT LIKE 'sqlite_autoindex%' ORDER BY name");
  }

  bool Exists(const std::string& table) {
    auto exists = storage_->TableExists(Bg(), table);
    EXPECT_TRUE(exists.ok());
    // A failed lookup counts as missing, besides failing the expectation.
    return exists.ok() && *exists;
  }

  qv::testing::TempDir dir_;
  // Declared after dir_, so it is destroyed first and the database closes before its temporary
  // folder goes.
  std::unique_ptr<Storage> storage_;
};

}  // namespace qv::storage::testrows
