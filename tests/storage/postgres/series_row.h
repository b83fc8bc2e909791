#pragma once

// A row kind shared by the tests of the PostgreSQL writes.

#include <cstdint>
#include <string>
#include <utility>

#include "storage/persistable.h"

namespace qv::storage::testrows {

// A series row keyed by (ticker, ts) with a column of every type the tables use. Its values may
// be given as other kinds than the columns' (text for an integer, an integer for a real), as
// rows decoded from loose provider fields sometimes are.
struct SeriesRow final : Persistable {
  std::string ticker;
  SqlValue ts = std::int64_t{0};
  SqlValue price = 0.0;
  SqlValue flag = std::int64_t{0};
  SqlValue note;

  const TableSchema& Schema() const override {
    static const TableSchema kSchema({{"ticker", ColumnType::kText, true},
                                      {"ts", ColumnType::kInteger, true},
                                      {"price", ColumnType::kReal},
                                      {"flag", ColumnType::kBoolean},
                                      {"note", ColumnType::kText}},
                                     {"ticker", "ts"});
    return kSchema;
  }
  std::string TableName() const override { return "series"; }
  void Values(ValueSink& out) const override { out.AddAll(ticker, ts, price, flag, note); }
};

inline SeriesRow Row(std::string ticker, std::int64_t ts, double price, SqlValue note = {}) {
  SeriesRow r;
  r.ticker = std::move(ticker);
  r.ts = ts;
  r.price = price;
  r.note = std::move(note);
  return r;
}

}  // namespace qv::storage::testrows
