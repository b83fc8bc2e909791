/*
 * Converts between the service's values and PostgreSQL's forms: text parameters, COPY fields in
 * the text and binary formats, and result rows. Parameters and COPY text fields format numbers
 * alike, with the shortest round-trip form for reals. A binary field is written only after
 * CopyBinaryTakes accepts the value for its column type, so a writer can check every value of a
 * batch before choosing a format. PgDataRows reads each column's type OID once and converts every
 * cell by it in storedValue.
 */
#include "storage/postgres/pg_values.h"

#include <libpq-fe.h>

#include <bit>
#include <charconv>
#include <cmath>

#include "storage/postgres/pg_type_oids.h"

namespace qv::storage {
namespace {

// std::to_chars with no format gives the shortest text that reads back as the same double, e.g.
// 0.1 as "0.1"; 32 bytes hold the longest such form.
std::string shortestDouble(double value) {
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

// Writes `value` at `to` in network byte order, as COPY's binary format has every number.
template <class Unsigned>
void putBigEndian(char* to, Unsigned value) {
  // Counts down from the last byte to 0 without going below zero, taking the low byte each time;
  // e.g. a uint16 0x0102 becomes bytes 01 02.
  for (std::size_t i = sizeof(Unsigned); i-- > 0;) {
    to[i] = static_cast<char>(value & 0xff);
    value = static_cast<Unsigned>(value >> 8);
  }
}

template <class Unsigned>
void appendBigEndian(std::string& out, Unsigned value) {
  char bytes[sizeof(Unsigned)];
  putBigEndian(bytes, value);
  out.append(bytes, sizeof bytes);
}

bool isNaN(const SqlValue& value) {
  const auto* real = std::get_if<double>(&value);
  return real != nullptr && std::isnan(*real);
}

StoredValue storedValue(const PgResult& result, int row, int column, Oid type) {
  if (result.IsNull(row, column)) return std::monostate{};
  const std::string_view text = result.Text(row, column);
  switch (type) {
    case pg_oid::kBool:
      // PostgreSQL's text form of a boolean is "t" or "f"; anything but "t" gives 0.
      return std::int64_t{text == "t" ? 1 : 0};
    case pg_oid::kInt2:
    case pg_oid::kInt4:
    case pg_oid::kInt8:
    case pg_oid::kOid: {
      std::int64_t number = 0;
      // Text that does not parse as a 64-bit integer leaves `number` at 0.
      std::from_chars(text.data(), text.data() + text.size(), number);
      return number;
    }
    case pg_oid::kFloat4:
    case pg_oid::kFloat8:
    case pg_oid::kNumeric: {
      base::Result<double> number = result.Double(row, column);
      // A failed conversion gives 0.0.
      return number.ok() ? *number : 0.0;
    }
    case pg_oid::kBytea: {
      std::size_t length = 0;
      // The temporary string lives until the end of this statement, so its c_str stays valid for
      // the call. libpq allocates the decoded bytes; the blob copies them before PQfreemem, and a
      // null return gives an empty blob.
      unsigned char* bytes = PQunescapeBytea(
          reinterpret_cast<const unsigned char*>(std::string(text).c_str()), &length);
      Blob blob(bytes, bytes + (bytes != nullptr ? length : 0));
      PQfreemem(bytes);
      return blob;
    }
    default:
      return std::string(text);
  }
}

}  // namespace

std::optional<std::string> PgParamText(const SqlValue& value) {
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<V, double>) {
          if (std::isnan(v)) return std::nullopt;
          return shortestDouble(v);
        } else {
          return std::string(v);
        }
      },
      value);
}

// Keeps order and count, so the i-th text binds to placeholder $i+1.
std::vector<std::optional<std::string>> PgParamTexts(std::span<const SqlValue> values) {
  std::vector<std::optional<std::string>> texts;
  texts.reserve(values.size());
  for (const SqlValue& value : values) texts.push_back(PgParamText(value));
  return texts;
}

void AppendCopyField(std::string& out, const SqlValue& value) {
  if (std::holds_alternative<std::monostate>(value) || isNaN(value)) {
    out += "\\N";
    return;
  }
  if (const auto* number = std::get_if<std::int64_t>(&value)) {
    // 24 bytes fit the longest int64, "-9223372036854775808" at 20 characters.
    char buffer[24];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, *number).ptr);
    return;
  }
  if (const auto* real = std::get_if<double>(&value)) {
    char buffer[32];
    // The same shortest round-trip form as shortestDouble, so COPY and parameters write a real
    // alike.
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, *real).ptr);
    return;
  }
  const std::string_view text = std::holds_alternative<std::string>(value)
                                    ? std::string_view(std::get<std::string>(value))
                                    : std::get<std::string_view>(value);
  // Plain runs are copied in one append each and broken only at characters to escape; e.g. a, tab,
  // b appends "a", then backslash-t, then "b" after the loop.
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char* escape = c == '\\'   ? "\\\\"
                         : c == '\t' ? "\\t"
                         : c == '\n' ? "\\n"
                         : c == '\r' ? "\\r"
                                     : nullptr;
    if (escape == nullptr) continue;
    out.append(text.substr(plain_from, i - plain_from));
    out.append(escape);
    plain_from = i + 1;
  }
  out.append(text.substr(plain_from));
}

void AppendCopyBinaryHeader(std::string& out) {
  // The signature, then a 32-bit flags field and a 32-bit header extension length, both 0.
  static constexpr char kHeader[] = "PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0";
  // Subtracting 1 drops the literal's terminating NUL but keeps the embedded zero bytes, which is
  // why the length is given rather than found by strlen.
  out.append(kHeader, sizeof kHeader - 1);
}

void AppendCopyBinaryRowStart(std::string& out, std::size_t fields) {
  // The count is a 16-bit field, so a row must have fewer than 65536 fields; e.g. 6 fields become
  // bytes 00 06.
  appendBigEndian(out, static_cast<std::uint16_t>(fields));
}

void AppendCopyBinaryTrailer(std::string& out) {
  // A field count of -1, 0xffff in 16 bits, marks the end of the data.
  appendBigEndian(out, std::uint16_t{0xffff});
}

bool CopyBinaryTakes(const SqlValue& value, ColumnType type) {
  if (std::holds_alternative<std::monostate>(value) || isNaN(value)) return true;
  const auto* integer = std::get_if<std::int64_t>(&value);
  switch (type) {
    case ColumnType::kInteger:
      return integer != nullptr;
    case ColumnType::kReal:
      return integer != nullptr || std::holds_alternative<double>(value);
    case ColumnType::kBoolean:
      return integer != nullptr && (*integer == 0 || *integer == 1);
    case ColumnType::kText:
    case ColumnType::kDate:
    case ColumnType::kTimestamp:
      return true;
  }
  return false;
}

bool AppendCopyBinaryField(std::string& out, const SqlValue& value, ColumnType type) {
  if (!CopyBinaryTakes(value, type)) return false;
  // A field is its length (-1 for NULL) and its bytes. Fixed-size ones are put together first and
  // appended at once: rows of bars are mostly such fields, and each append is a call.
  char field[12];
  // The 4-byte length 8 and the 8 value bytes go out in one 12-byte append, the layout of bigint
  // and double precision.
  const auto eight_bytes = [&](std::uint64_t bytes) {
    putBigEndian(field, std::uint32_t{8});
    putBigEndian(field + 4, bytes);
    out.append(field, 12);
  };
  if (std::holds_alternative<std::monostate>(value) || isNaN(value)) {
    // 0xffffffff is -1 as a 32-bit length, COPY's mark for NULL, with no bytes after it.
    putBigEndian(field, std::uint32_t{0xffffffff});
    out.append(field, 4);
    return true;
  }
  const auto* integer = std::get_if<std::int64_t>(&value);
  const auto* real = std::get_if<double>(&value);
  switch (type) {
    case ColumnType::kInteger:
      // CopyBinaryTakes has made sure `integer` is set; the two's-complement bits go out
      // unchanged, so negatives arrive as bigint expects.
      eight_bytes(static_cast<std::uint64_t>(*integer));
      return true;
    case ColumnType::kReal:
      eight_bytes(
          std::bit_cast<std::uint64_t>(real != nullptr ? *real : static_cast<double>(*integer)));
      return true;
    case ColumnType::kBoolean:
      putBigEndian(field, std::uint32_t{1});
      // One byte, 0 or 1, as CopyBinaryTakes has checked.
      field[4] = static_cast<char>(*integer);
      out.append(field, 5);
      return true;
    case ColumnType::kText:
    case ColumnType::kDate:
    case ColumnType::kTimestamp:
      break;
  }
  // Text columns get the characters the text format would carry before escaping, with numbers
  // formatted as AppendCopyField does; the length prefix marks where the field ends, so nothing is
  // escaped.
  char buffer[32];
  std::string_view text;
  if (integer != nullptr) {
    text = std::string_view(buffer, std::to_chars(buffer, buffer + sizeof buffer, *integer).ptr);
  } else if (real != nullptr) {
    text = std::string_view(buffer, std::to_chars(buffer, buffer + sizeof buffer, *real).ptr);
  } else {
    text = std::holds_alternative<std::string>(value)
               ? std::string_view(std::get<std::string>(value))
               : std::get<std::string_view>(value);
  }
  putBigEndian(field, static_cast<std::uint32_t>(text.size()));
  out.append(field, 4);
  out.append(text);
  return true;
}

std::vector<DataRow> PgDataRows(const PgResult& result) {
  const int columns = result.Columns();
  std::vector<std::string> names;
  std::vector<Oid> types;
  for (int c = 0; c < columns; ++c) {
    names.emplace_back(result.ColumnName(c));
    types.push_back(PQftype(result.handle(), c));
  }
  std::vector<DataRow> rows;
  rows.reserve(static_cast<std::size_t>(result.Rows()));
  for (int r = 0; r < result.Rows(); ++r) {
    DataRow& row = rows.emplace_back();
    for (int c = 0; c < columns; ++c) {
      row.emplace(names[static_cast<std::size_t>(c)],
                  storedValue(result, r, c, types[static_cast<std::size_t>(c)]));
    }
  }
  return rows;
}

// Each item is double-quoted, with quotes and backslashes inside it preceded by a backslash, so
// commas, braces and spaces need no other care; an empty span gives "{}".
std::string PgTextArray(std::span<const std::string> items) {
  std::string literal = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) literal += ',';
    literal += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') literal += '\\';
      literal += c;
    }
    literal += '"';
  }
  literal += '}';
  return literal;
}

}  // namespace qv::storage
