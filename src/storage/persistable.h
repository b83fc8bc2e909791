#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "config/fetcher_category.h"
#include "storage/sqlite/value.h"
#include "storage/table_schema.h"

namespace qv::storage {

// Row kinds and lanes share one category type.
using config::FetcherCategory;

class Storage;
class SpecifierSource;

// A storable row. Every operation but Values answers the same for every value of a type, so
// callers use a default-constructed ("zero") row whenever they need a kind's table or columns.
//
// A kind declares its table's layout once, in a function-local static:
//   const TableSchema& Schema() const override {
//     static const TableSchema kSchema({{"ticker", ColumnType::kText, true}, ...}, {"ticker"});
//     return kSchema;
//   }
// and yields its values in the order of the schema's columns.
class Persistable {
 public:
  virtual ~Persistable() = default;

  // The table's layout: the columns a write sets, in the order Values yields them (never
  // empty), and the upsert's conflict target.
  virtual const TableSchema& Schema() const = 0;
  // The live table's name.
  virtual std::string TableName() const = 0;
  // Appends exactly one value per column of the schema, in that order. Text may be added by
  // reference to this row's own members (it is bound without copying while the row is alive);
  // text computed on the spot is added as a temporary std::string and kept by value.
  virtual void Values(ValueSink& out) const = 0;

  // The schema's column names, in write order.
  const std::vector<std::string>& ColumnNames() const { return Schema().ColumnNames(); }
  // The conflict target: the columns of the primary key or unique constraint. Every other column
  // is overwritten on conflict.
  const std::vector<std::string>& ConflictPK() const { return Schema().Key(); }
};

// The row of a fetcher's own table.
class FetcherPersistable : public Persistable {
 public:
  // Zero rows of the kinds whose tables this kind reads its work list from; empty when none.
  // The pointers refer to objects of static storage duration.
  virtual std::vector<const SpecifierSource*> Dependencies() const = 0;
  // The rate-limit lane of this kind's requests.
  virtual FetcherCategory Category() const = 0;
};

// A row kind whose table names the specifiers (tickers, contracts) that time-series fetchers
// iterate over.
class SpecifierSource : public FetcherPersistable {
 public:
  // The column holding the specifiers; its values are stored as text.
  virtual std::string AsSourceSpecifierColumnName() const = 0;
};

// One unit of work of a time-bound run.
struct TimeBoundJob {
  std::int64_t FromWhen = 0;  // latest stored timestamp of the specifier, Unix ms; 0 if none
  std::string Specifier;

  friend bool operator==(const TimeBoundJob&, const TimeBoundJob&) = default;
};

// A half-open span of time [FromMillis, ToMillis), Unix ms.
struct TimeSpan {
  std::int64_t FromMillis = 0;
  std::int64_t ToMillis = 0;

  friend bool operator==(const TimeSpan&, const TimeSpan&) = default;
};

// A row of a time series kept per specifier.
class TimeBoundPersistable : public FetcherPersistable {
 public:
  // The work list of one run: one job per specifier of the source table. Kinds implement it by
  // calling Storage::GenerateTimeBoundJobs with themselves, a zero source row and their filter.
  virtual base::Result<std::vector<TimeBoundJob>> GetListOfJobs(const base::Context& ctx,
                                                                Storage& storage) const = 0;
  // The columns that split the table into series; the first holds the specifier. Never empty.
  virtual const std::vector<std::string>& GroupingColumns() const = 0;
  // The column holding the row's time as Unix milliseconds.
  virtual std::string TimestampColumn() const = 0;
  // Whether the series of a specifier that leaves the source list go with it when the list's
  // configuration changes. Kinds whose list drops entries by itself (option contracts once they
  // expire) keep them: their bars are history, not a mirror of the list.
  virtual bool DeletesSeriesLeavingTheList() const { return true; }
  // The calendar period this row stands for, when the provider dates a period still in progress
  // by its latest day so far (a week or a month): the completed row then arrives under a later
  // timestamp. The writer deletes the series' other rows timed within the span in the same
  // transaction as it upserts this one, so a period keeps one row. Empty for rows whose
  // timestamp alone identifies them (the default).
  virtual std::optional<TimeSpan> Period() const { return std::nullopt; }
};

// A read-only sequence of rows of one kind, as the writer consumes them. It lets a request carry
// a plain std::vector of a concrete row type (no allocation per row) through type erasure.
class PersistableList {
 public:
  virtual ~PersistableList() = default;
  virtual std::size_t size() const = 0;
  virtual const Persistable& at(std::size_t index) const = 0;
  bool empty() const { return size() == 0; }
};

// A list that owns its rows.
template <class Row>
class RowList final : public PersistableList {
 public:
  explicit RowList(std::vector<Row> rows) : rows_(std::move(rows)) {}
  std::size_t size() const override { return rows_.size(); }
  const Persistable& at(std::size_t index) const override { return rows_[index]; }
  const std::vector<Row>& rows() const { return rows_; }

 private:
  std::vector<Row> rows_;
};

// A list that views rows owned elsewhere; they must outlive the view.
template <class Row>
class RowSpan final : public PersistableList {
 public:
  explicit RowSpan(std::span<const Row> rows) : rows_(rows) {}
  std::size_t size() const override { return rows_.size(); }
  const Persistable& at(std::size_t index) const override { return rows_[index]; }

 private:
  std::span<const Row> rows_;
};

template <class Row>
std::unique_ptr<PersistableList> MakeRowList(std::vector<Row> rows) {
  return std::make_unique<RowList<Row>>(std::move(rows));
}

}  // namespace qv::storage
