#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "storage/persistable.h"
#include "storage/postgres/pg_connection.h"

namespace qv::storage {

// The keys of a batch whose rows all share the values of the key's leading columns and carry an
// integer in its last (the bars of one series: ticker, then time). Stored rows can only share a
// key with the batch in that series, between the smallest and the largest of those integers.
struct PgKeyRange {
  std::vector<std::string> leading;  // the leading columns' values as statement parameters
  std::int64_t low = 0;
  std::int64_t high = 0;
};

// One batch of rows as the data of a "COPY ... FROM STDIN", each key once: a later row replaces
// an earlier one with the same key, as consecutive upserts would (one COPY into a table with that
// key, or one INSERT ... ON CONFLICT, may not take a key twice). The data is in COPY's binary
// format when every value has a binary form for its column (see CopyBinaryTakes), else in its
// text format.
//
// Planning reads every row once; the data is encoded while it is sent, piece by piece, so that
// the server parses one piece while the next is encoded. The rows must outlive the batch, and
// yield the same values every time they are asked.
class PgCopyBatch {
 public:
  // Errors: "<table>: row <i> yielded <n> values for <m> columns".
  static base::Result<PgCopyBatch> Plan(const PersistableList& items, const std::string& table);

  bool Binary() const { return binary_; }
  // The rows the data holds.
  std::int64_t Rows() const { return rows_; }
  // The range of the batch's keys, when it has one.
  const std::optional<PgKeyRange>& KeyRange() const { return range_; }

  // "COPY <target> (<columns>) FROM STDIN", with "(FORMAT binary)" for binary data.
  std::string CopySql(const std::string& target) const;
  // The data for PgConnection::CopyIn, from its first row on each time it is asked. The producer
  // refers to this batch, which must outlive it and stay where it is.
  PgConnection::CopyProducer Producer() const;

 private:
  PgCopyBatch(const PersistableList& items, std::string table) : items_(&items), table_(table) {}

  const PersistableList* items_;
  std::string table_;
  bool binary_ = true;
  std::vector<bool> superseded_;  // empty when no row is
  std::int64_t rows_ = 0;
  std::optional<PgKeyRange> range_;
};

}  // namespace qv::storage
