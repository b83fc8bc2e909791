#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "base/result.h"

struct pg_result;

namespace qv::storage {

// The result of one PostgreSQL statement (owns the libpq PGresult and clears it). Values come in
// text format; rows and columns count from 0 and must be in range.
class PgResult {
 public:
  // Takes ownership of `result`.
  explicit PgResult(pg_result* result) : result_(result) {}
  ~PgResult();
  PgResult(PgResult&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
  PgResult& operator=(PgResult&& other) noexcept;
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;

  int Rows() const;
  int Columns() const;
  std::string_view ColumnName(int column) const;
  // The rows an INSERT, UPDATE, DELETE, MERGE, COPY or similar statement touched (0 for others).
  std::int64_t AffectedRows() const;

  bool IsNull(int row, int column) const;
  // The value as PostgreSQL's text; empty for NULL.
  std::string_view Text(int row, int column) const;
  // The value as a number; an error for NULL or text that is not one.
  base::Result<std::int64_t> Int64(int row, int column) const;
  base::Result<double> Double(int row, int column) const;

  pg_result* handle() const { return result_; }

 private:
  pg_result* result_;
};

// Whether a statement ran, its rows dropped: Ran(conn.Exec("BEGIN")).
inline base::Result<void> Ran(base::Result<PgResult> result) {
  if (!result.ok()) return std::move(result).error();
  return {};
}

}  // namespace qv::storage
