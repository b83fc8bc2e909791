/*
 * Wraps a libpq result behind row and column counts, column names, raw text values and
 * affected-row counts. It also parses text values into 64-bit integers and doubles, both through
 * parseNumber, which rejects NULL and any text not consumed whole.
 */
#include "storage/postgres/pg_result.h"

#include <libpq-fe.h>

#include <cassert>
#include <charconv>
#include <system_error>

namespace qv::storage {
namespace {

template <class T>
base::Result<T> parseNumber(const PgResult& result, int row, int column, std::string_view kind) {
  if (result.IsNull(row, column))
    return base::Errorf("column {} of row {} is NULL, not {}", result.ColumnName(column), row,
                        kind);
  const std::string_view text = result.Text(row, column);
  T value{};
  // The value must span the whole text: "12" gives 12, while "12abc" and "" fail, and a value
  // outside T's range fails with result_out_of_range.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return base::Errorf("column {} of row {}: \"{}\" is not {}", result.ColumnName(column), row,
                        text, kind);
  return value;
}

}  // namespace

PgResult::~PgResult() {
  PQclear(result_);
}

PgResult& PgResult::operator=(PgResult&& other) noexcept {
  if (this != &other) {
    // Clears the result held now before taking the other's, whose pointer is left null. The
    // self-check stops a self-move from clearing the result it would then keep.
    PQclear(result_);
    result_ = std::exchange(other.result_, nullptr);
  }
  return *this;
}

int PgResult::Rows() const {
  return PQntuples(result_);
}

int PgResult::Columns() const {
  return PQnfields(result_);
}

std::string_view PgResult::ColumnName(int column) const {
  const char* name = PQfname(result_, column);
  // libpq returns null for a column number out of range, and an empty name is returned then.
  return name != nullptr ? name : "";
}

std::int64_t PgResult::AffectedRows() const {
  const std::string_view text = PQcmdTuples(result_);
  std::int64_t rows = 0;
  // PQcmdTuples gives empty text for statements that report no count. The parse then fails and
  // rows stays 0.
  std::from_chars(text.data(), text.data() + text.size(), rows);
  return rows;
}

bool PgResult::IsNull(int row, int column) const {
  assert(row >= 0 && row < Rows() && column >= 0 && column < Columns());
  return PQgetisnull(result_, row, column) != 0;
}

std::string_view PgResult::Text(int row, int column) const {
  assert(row >= 0 && row < Rows() && column >= 0 && column < Columns());
  return {PQgetvalue(result_, row, column),
          static_cast<std::size_t>(PQgetlength(result_, row, column))};
}

base::Result<std::int64_t> PgResult::Int64(int row, int column) const {
  return parseNumber<std::int64_t>(*this, row, column, "an integer");
}

base::Result<double> PgResult::Double(int row, int column) const {
  return parseNumber<double>(*this, row, column, "a number");
}

}  // namespace qv::storage
