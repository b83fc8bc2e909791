#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "export/output_sink.h"

namespace qv::storage {

// How the values of a column are written, chosen from its PostgreSQL type so that they read as
// the export library writes SQLite's values: booleans as 1 / 0 (SQLite stores them as integers),
// integers, floating-point numbers in the library's shortest form (NaN as null, as SQLite stores
// it), texts as JSON strings or CSV fields, bytea as "0x" and hex; numeric as its decimal text
// (a JSON number); any other type as PostgreSQL's text for it, as a string.
enum class PgValueKind { kBool, kInteger, kFloat4, kFloat8, kText, kBytea, kNumeric, kOther };

PgValueKind ValueKindOf(std::uint32_t type_oid);

// Whether values of the kind are decoded from PostgreSQL's binary format (all but kNumeric and
// kOther, whose binary forms are not worth decoding).
bool DecodesBinary(PgValueKind kind);

struct PgColumn {
  std::string name;
  std::uint32_t type_oid = 0;
  PgValueKind kind = PgValueKind::kOther;
};

// One value of a row as the server sent it: `size` bytes at `data`, in the binary format of the
// column's type or as its text. A negative size stands for NULL.
struct PgField {
  const char* data = nullptr;
  int size = -1;
};

// Writes rows of PostgreSQL values as the export library writes rows: one JSON array of objects
// (no blanks, keys in column order) or CSV lines ended by "\n" with a header line of the column
// names first when asked.
//
// Not thread-safe: one renderer writes one export into one sink.
class PgRowRenderer {
 public:
  enum class Format { kJson, kCsv };

  // `binary`: the fields come in binary format (every column's kind must decode it), else as
  // text. `sink` must outlive the renderer.
  PgRowRenderer(Format format, bool header, std::vector<PgColumn> columns, bool binary,
                exporter::detail::OutputSink& sink);

  // The start of the output: "[" or the header line.
  void Begin();
  // One row, a field per column. Fails, writing nothing of the row, when a binary field does
  // not have its type's size.
  base::Result<void> Row(std::span<const PgField> fields);
  // The end of the output: "]" for JSON.
  void End();

  std::size_t Columns() const { return columns_.size(); }

 private:
  base::Result<void> checkSizes(std::span<const PgField> fields) const;
  void writeJson(const PgColumn& column, PgField field);
  void writeCsv(const PgColumn& column, PgField field);
  // Numbers other than integers; both formats write them bare. False for NULL-like values.
  bool writeNumber(const PgColumn& column, PgField field);

  const Format format_;
  const bool header_;
  const std::vector<PgColumn> columns_;
  const bool binary_;
  exporter::detail::OutputSink& sink_;
  std::vector<std::string> key_prefixes_;  // JSON only
  bool first_row_ = true;
};

}  // namespace qv::storage
