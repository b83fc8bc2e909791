#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace qv::fetchers {

// How many fields the records of a page may have.
enum class CsvFieldCount {
  kVariable,     // any number, record by record
  kSameAsFirst,  // every record as many as the first one (the header); another count is an error
};

// Reads the records of one CSV page, one at a time.
//
// Dialect: RFC 4180 with the comma as separator. A line ends in LF or CRLF (a CR at the very end
// of the page also ends it; a CR elsewhere is data). Lines that are empty are skipped; a line of
// blanks is a record with one field. A field may be enclosed in double quotes; inside, a doubled
// quote stands for one, and commas and line breaks are data, kept exactly as written. Blanks are
// never trimmed. Read errors: a double quote inside an unquoted field, anything but a comma or a
// line end after a closing quote, a quoted field that is never closed, and, with kSameAsFirst, a
// record whose field count differs from the first record's. An error message names the line (for
// an unclosed field, the line where it opened) and what is wrong.
//
// Allocation: a field is a view into the page unless it is quoted and holds a doubled quote; only
// such fields are copied, unescaped, into a buffer that the reader reuses. Once the record buffers
// have grown to the largest record, reading allocates nothing.
//
// Lifetime: the page must outlive the reader. The views of Record() stay valid until the next
// call of Next(). Not thread-safe; one reader per page and thread.
class CsvReader {
 public:
  explicit CsvReader(std::string_view page, CsvFieldCount field_count = CsvFieldCount::kVariable)
      : page_(page), field_count_(field_count) {}
  CsvReader(const CsvReader&) = delete;
  CsvReader& operator=(const CsvReader&) = delete;

  // Reads the next record: true when one was read, false at the end of the page (an empty page,
  // or one of only empty lines, has no record). After an error, every further call returns it
  // again; after the end, false again.
  base::Result<bool> Next();

  // The fields of the record that Next() last read; empty after the end or an error.
  std::span<const std::string_view> Record() const { return fields_; }
  // The 1-based line on which that record starts.
  std::size_t RecordLine() const { return record_line_; }

 private:
  // The length of the line end at `pos` (LF, CRLF, or a CR that closes the page), or 0.
  std::size_t lineEndAt(std::size_t pos) const;
  // Reads one field at pos_ into fields_, leaving pos_ on what follows it.
  std::optional<base::Error> readUnquoted();
  std::optional<base::Error> readQuoted();
  base::Error fail(base::Error error);

  std::string_view page_;
  CsvFieldCount field_count_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t record_line_ = 0;
  std::optional<std::size_t> expected_fields_;
  std::optional<base::Error> error_;
  bool done_ = false;

  std::vector<std::string_view> fields_;
  // Unescaped text of the fields that needed it, and where each such field lies in it: (field
  // index, offset, length). Views are made once the record is complete, as the buffer may move.
  std::string unescaped_;
  struct Pending {
    std::size_t field;
    std::size_t offset;
    std::size_t length;
  };
  std::vector<Pending> pending_;
};

}  // namespace qv::fetchers
