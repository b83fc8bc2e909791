/*
 * Turns PostgreSQL row values, sent in binary or text format, into JSON or CSV output matching how
 * the export library writes SQLite rows. ValueKindOf maps each column's type OID to a value kind.
 * Row checks a row's field sizes, then dispatches each field by kind to writeJson or writeCsv,
 * which share writeNumber for booleans and numbers. Calls go Begin, then Row per row, then End,
 * with first_row_ placing the commas between JSON objects. Binary decoding reads fixed-size
 * big-endian values and relies on checkSizes having confirmed their lengths.
 */
#include "storage/postgres/pg_row_renderer.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "export/csv_text.h"
#include "export/json_text.h"
#include "export/number_text.h"
#include "storage/postgres/pg_type_oids.h"

namespace qv::storage {
namespace {

namespace ex = exporter::detail;

template <class T>
T bigEndian(const char* data) {
  T value;
  // memcpy avoids an unaligned read. The bytes are then reversed from the wire's big-endian order:
  // on a little-endian host, int2 bytes 01 02 give 0x0102 = 258.
  std::memcpy(&value, data, sizeof value);
  if constexpr (sizeof(T) == 2) return static_cast<T>(__builtin_bswap16(value));
  if constexpr (sizeof(T) == 4) return static_cast<T>(__builtin_bswap32(value));
  if constexpr (sizeof(T) == 8) return static_cast<T>(__builtin_bswap64(value));
}

// The size of a binary value of a fixed-size type, or 0 for a variable one.
int binarySize(const PgColumn& column) {
  switch (column.type_oid) {
    case pg_oid::kBool:
      return 1;
    case pg_oid::kInt2:
      return 2;
    case pg_oid::kInt4:
    case pg_oid::kOid:
    case pg_oid::kFloat4:
      return 4;
    case pg_oid::kInt8:
    case pg_oid::kFloat8:
      return 8;
    default:
      // Zero turns off checkSizes' length check for the column.
      return 0;
  }
}

std::string_view text(PgField field) {
  return {field.data, static_cast<std::size_t>(field.size)};
}

std::int64_t binaryInteger(const PgColumn& column, const char* data) {
  switch (column.type_oid) {
    case pg_oid::kInt2:
      return bigEndian<std::int16_t>(data);
    case pg_oid::kInt4:
      return bigEndian<std::int32_t>(data);
    case pg_oid::kOid:
      // oid is unsigned 32-bit, so it is read as uint32 and 4294967295 stays positive in the int64
      // result.
      return bigEndian<std::uint32_t>(data);
    default:
      // Among the integer kinds only int8 reaches here.
      return bigEndian<std::int64_t>(data);
  }
}

// A float4 as the double that its shortest decimal text reads as: 0.1f gives 0.1, as a REAL
// column stores the value a client wrote, not 0.100000001490116.
double widenedFloat(float value) {
  if (!std::isfinite(value)) return value;
  char digits[32];
  // to_chars without a precision writes the shortest digits that read back as the same float.
  // Parsing them as a double gives the double nearest those digits: 0.1f gives "0.1", which gives
  // 0.1.
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  double widened = value;
  std::from_chars(digits, end, widened);
  return widened;
}

// PostgreSQL's text of a floating-point number as a double; NaN when it is not one.
double parsedFloat(std::string_view text) {
  // PostgreSQL spells the infinities this way, so they are matched before parsing. Text that does
  // not parse leaves NaN, which callers write as null or an empty field.
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  double value = std::numeric_limits<double>::quiet_NaN();
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  if (parsed.ec != std::errc()) return std::numeric_limits<double>::quiet_NaN();
  return value;
}

void writeDouble(ex::OutputSink& sink, double value) {
  char* out = sink.Reserve(ex::kMaxNumberChars);
  sink.Commit(ex::WriteShortestDouble(out, value));
}

// bytea in the "hex" output format ("\x0a1b") as the library writes a BLOB ("0x0a1b"); false
// for text in any other form.
bool writeByteaText(ex::OutputSink& sink, std::string_view value, bool quoted) {
  if (!value.starts_with("\\x")) return false;
  // Room for "0x", the hex digits after the two-byte "\x", and two quotes comes to value.size() +
  // 2. For example, "\x0a1b" (6 bytes) becomes 0x0a1b, or "0x0a1b" when quoted.
  char* out = sink.Reserve(value.size() + 2);
  if (quoted) *out++ = '"';
  *out++ = '0';
  *out++ = 'x';
  std::memcpy(out, value.data() + 2, value.size() - 2);
  out += value.size() - 2;
  if (quoted) *out++ = '"';
  sink.Commit(out);
  return true;
}

}  // namespace

PgValueKind ValueKindOf(std::uint32_t type_oid) {
  switch (type_oid) {
    case pg_oid::kBool:
      return PgValueKind::kBool;
    case pg_oid::kInt2:
    case pg_oid::kInt4:
    case pg_oid::kInt8:
    case pg_oid::kOid:
      return PgValueKind::kInteger;
    case pg_oid::kFloat4:
      return PgValueKind::kFloat4;
    case pg_oid::kFloat8:
      return PgValueKind::kFloat8;
    case pg_oid::kText:
    case pg_oid::kVarchar:
    case pg_oid::kBpchar:
    case pg_oid::kName:
    case pg_oid::kUnknown:
      return PgValueKind::kText;
    case pg_oid::kBytea:
      return PgValueKind::kBytea;
    case pg_oid::kNumeric:
      return PgValueKind::kNumeric;
    default:
      return PgValueKind::kOther;
  }
}

bool DecodesBinary(PgValueKind kind) {
  // Values of these two kinds are always taken as text.
  return kind != PgValueKind::kNumeric && kind != PgValueKind::kOther;
}

PgRowRenderer::PgRowRenderer(Format format, bool header, std::vector<PgColumn> columns, bool binary,
                             exporter::detail::OutputSink& sink)
    : format_(format), header_(header), columns_(std::move(columns)), binary_(binary), sink_(sink) {
  // The key prefixes are built once from the column names and reused for every row.
  if (format_ == Format::kJson) {
    std::vector<std::string> names;
    names.reserve(columns_.size());
    for (const PgColumn& column : columns_) names.push_back(column.name);
    key_prefixes_ = ex::JsonKeyPrefixes(names);
  }
}

void PgRowRenderer::Begin() {
  if (format_ == Format::kJson) {
    sink_.Append('[');
    return;
  }
  if (!header_) return;
  std::vector<std::string> names;
  names.reserve(columns_.size());
  for (const PgColumn& column : columns_) names.push_back(column.name);
  ex::WriteCsvHeader(sink_, names);
}

void PgRowRenderer::End() {
  if (format_ == Format::kJson) sink_.Append(']');
}

base::Result<void> PgRowRenderer::checkSizes(std::span<const PgField> fields) const {
  if (fields.size() != columns_.size())
    return base::Errorf("row of {} values for {} columns", fields.size(), columns_.size());
  if (!binary_) return {};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const int expected = binarySize(columns_[i]);
    // NULL fields (negative size) and variable-size types skip the check. For example, an int4
    // field of 8 bytes fails with "binary value of 8 bytes, 4 expected".
    if (fields[i].size >= 0 && expected > 0 && fields[i].size != expected) {
      return base::Errorf("column {}: binary value of {} bytes, {} expected", columns_[i].name,
                          fields[i].size, expected);
    }
  }
  return {};
}

base::Result<void> PgRowRenderer::Row(std::span<const PgField> fields) {
  // Checking before writing means a bad row adds nothing, so the rows already written stay well
  // formed.
  QV_RETURN_IF_ERROR(checkSizes(fields));
  if (format_ == Format::kJson) {
    if (!first_row_) sink_.Append(',');
    // With no columns no key prefix is written, so the brace is added here and the row comes out
    // as {}.
    if (columns_.empty()) sink_.Append('{');
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      sink_.Append(key_prefixes_[i]);
      writeJson(columns_[i], fields[i]);
    }
    sink_.Append('}');
  } else {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (i > 0) sink_.Append(',');
      writeCsv(columns_[i], fields[i]);
    }
    sink_.Append('\n');
  }
  first_row_ = false;
  return {};
}

bool PgRowRenderer::writeNumber(const PgColumn& column, PgField field) {
  switch (column.kind) {
    case PgValueKind::kBool: {
      // A binary bool is one byte, nonzero for true; a text bool is "t" or "f".
      const bool value = binary_ ? field.data[0] != 0 : field.data[0] == 't';
      sink_.Append(value ? '1' : '0');
      return true;
    }
    case PgValueKind::kInteger: {
      if (!binary_) {
        // Integer text is already plain decimal digits and is copied as it stands.
        sink_.Append(text(field));
        return true;
      }
      char* out = sink_.Reserve(ex::kMaxNumberChars);
      sink_.Commit(ex::WriteInt64(out, binaryInteger(column, field.data)));
      return true;
    }
    case PgValueKind::kFloat8:
    case PgValueKind::kFloat4: {
      double value;
      if (!binary_) {
        value = parsedFloat(text(field));
      } else if (column.kind == PgValueKind::kFloat8) {
        value = std::bit_cast<double>(bigEndian<std::uint64_t>(field.data));
      } else {
        value = widenedFloat(std::bit_cast<float>(bigEndian<std::uint32_t>(field.data)));
      }
      // NaN returns false, so the caller writes null for JSON or nothing for CSV.
      if (std::isnan(value)) return false;
      writeDouble(sink_, value);
      return true;
    }
    case PgValueKind::kNumeric: {
      const std::string_view digits = text(field);
      // Numeric's NaN and infinities are not plain decimal text. NaN becomes null, and the
      // infinities go through writeDouble as infinite doubles would.
      if (digits == "NaN") return false;
      if (digits == "Infinity" || digits == "-Infinity") {
        writeDouble(sink_, parsedFloat(digits));
      } else {
        // Other numeric text is copied unchanged, keeping every digit: 12345678901234567890.5
        // stays exact.
        sink_.Append(digits);
      }
      return true;
    }
    default:
      return false;
  }
}

void PgRowRenderer::writeJson(const PgColumn& column, PgField field) {
  // A negative size marks NULL whatever the column's kind.
  if (field.size < 0) {
    sink_.Append("null");
    return;
  }
  switch (column.kind) {
    case PgValueKind::kText:
    case PgValueKind::kOther:
      ex::WriteJsonText(sink_, text(field));
      return;
    case PgValueKind::kBytea:
      if (binary_) {
        // Binary bytea arrives as raw bytes and is written as a hex JSON string.
        ex::WriteJsonHexString(sink_, reinterpret_cast<const unsigned char*>(field.data),
                               static_cast<std::size_t>(field.size));
      } else if (!writeByteaText(sink_, text(field), /*quoted=*/true)) {
        ex::WriteJsonText(sink_, text(field));
      }
      return;
    default:
      if (!writeNumber(column, field)) sink_.Append("null");
      return;
  }
}

void PgRowRenderer::writeCsv(const PgColumn& column, PgField field) {
  if (field.size < 0) return;  // NULL: an empty field
  switch (column.kind) {
    case PgValueKind::kText:
    case PgValueKind::kOther:
      ex::write_csv_field(sink_, text(field));
      return;
    case PgValueKind::kBytea:
      if (binary_) {
        const auto size = static_cast<std::size_t>(field.size);
        // Room for two characters per byte plus two more.
        char* out = sink_.Reserve(2 * size + 2);
        sink_.Commit(
            ex::WriteHexBytes(out, reinterpret_cast<const unsigned char*>(field.data), size));
      } else if (!writeByteaText(sink_, text(field), /*quoted=*/false)) {
        ex::write_csv_field(sink_, text(field));
      }
      return;
    default:
      writeNumber(column, field);  // NaN: an empty field, as SQLite's NULL
      return;
  }
}

}  // namespace qv::storage
