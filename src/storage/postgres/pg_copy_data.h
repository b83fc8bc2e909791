#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/postgres/pg_row_renderer.h"

namespace qv::storage {

// Splits the data of "COPY ... TO STDOUT (FORMAT binary)" into rows of fields. The data comes
// as the server's CopyData messages: the file header in front of the first row, then whole rows,
// then the end marker.
//
// Not thread-safe; the fields of a row view the bytes handed to Next.
class PgBinaryCopyReader {
 public:
  explicit PgBinaryCopyReader(std::size_t columns) : fields_(columns) {}

  enum class Step { kRow, kEndOfMessage, kEndOfData };

  // Reads the next part of `message` and moves it past what was read: the header first, then a
  // row (kRow: Fields() holds it until the next call), or nothing more (kEndOfMessage), or the
  // end marker (kEndOfData). Fails on data that is not in the format or has another number of
  // columns.
  base::Result<Step> Next(std::string_view& message);
  std::span<const PgField> Fields() const { return fields_; }

 private:
  base::Result<void> readHeader(std::string_view& message);

  std::vector<PgField> fields_;
  bool header_read_ = false;
  bool ended_ = false;
};

// Splits one line of "COPY ... TO STDOUT" in text format ("a\tb\\tc\t\N\n") into its fields,
// undoing the backslash escapes; "\N" is NULL.
//
// Not thread-safe; the fields of a row view the reader's own buffer until the next call.
class PgTextCopyReader {
 public:
  explicit PgTextCopyReader(std::size_t columns) : fields_(columns), offsets_(columns) {}

  // Fails when the line has another number of fields.
  base::Result<void> Read(std::string_view line);
  std::span<const PgField> Fields() const { return fields_; }

 private:
  std::vector<PgField> fields_;
  std::vector<std::size_t> offsets_;  // where each field starts in buffer_
  std::string buffer_;
};

}  // namespace qv::storage
