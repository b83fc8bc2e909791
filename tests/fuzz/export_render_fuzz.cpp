// The export library's renderers, through its C interface, over a result table built from the
// input: up to six columns with any names and up to four rows of NULLs, integers (extremes
// included), doubles from any bit pattern (NaN, infinities, -0, subnormals), texts of any bytes
// (bound, which the library repairs to UTF-8, or cast from a BLOB, which it does not) and BLOBs.
// Both renderings are read back, the CSV by the strict RFC 4180 reader below and the JSON by
// nlohmann's parser, and every value must be the one the renderers document: NULL (and NaN, which
// SQLite stores as NULL) as an empty field and null, integers exactly, doubles as the shortest
// decimal that reads back to the same bits (infinities as 1e999), texts unchanged in CSV and as
// strings in JSON unless they are not valid UTF-8, which JSON gives as "0x" and hex like BLOBs.
// The streamed forms must give the same bytes as the whole ones.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "byte_reader.h"
#include "export/qv_export.h"
#include "fuzz/fuzz_target.h"
#include "utf8_reference.h"

namespace qv::fuzz::export_render_checks {

// An in-memory database of the connection's own: empty, and gone with the call.
constexpr char kDatabase[] = ":memory:";

enum class Kind { kNull, kInteger, kDouble, kBoundText, kCastText, kBlob };

struct Cell {
  Kind kind = Kind::kNull;
  long long integer = 0;
  double real = 0;
  std::string bytes;  // texts and BLOBs
};

struct Table {
  std::vector<std::string> names;
  std::vector<std::vector<Cell>> rows;
};

constexpr long long kIntegers[] = {std::numeric_limits<long long>::min(),
                                   std::numeric_limits<long long>::max(),
                                   (1LL << 53) + 1,
                                   -(1LL << 53) - 1,
                                   0,
                                   -1};
constexpr double kDoubles[] = {std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               -0.0,
                               0.0,
                               std::numeric_limits<double>::denorm_min(),
                               std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::min(),
                               0.1,
                               1e16,
                               1e15,
                               9007199254740993.0,
                               1.5e-7};

Cell readCell(qv::fuzz::ByteReader& bytes) {
  Cell cell;
  const std::uint8_t how = bytes.Byte();
  switch (how % 8) {
    case 0:
      break;
    case 1:
      cell.kind = Kind::kInteger;
      cell.integer = static_cast<long long>(bytes.Word());
      break;
    case 2:
      cell.kind = Kind::kInteger;
      cell.integer = kIntegers[how / 8 % std::size(kIntegers)];
      break;
    case 3:
      cell.kind = Kind::kDouble;
      cell.real = bytes.Double();
      break;
    case 4:
      cell.kind = Kind::kDouble;
      cell.real = kDoubles[how / 8 % std::size(kDoubles)];
      break;
    case 5:
      cell.kind = Kind::kBoundText;
      cell.bytes = bytes.Text(40);
      break;
    case 6:
      cell.kind = Kind::kCastText;
      cell.bytes = bytes.Text(40);
      break;
    default:
      cell.kind = Kind::kBlob;
      cell.bytes = bytes.Text(40);
      break;
  }
  return cell;
}

Table readTable(qv::fuzz::ByteReader& bytes) {
  Table table;
  const int columns = 1 + bytes.Byte() % 6;
  const int rows = bytes.Byte() % 5;
  for (int i = 0; i < columns; ++i) {
    std::string name = bytes.Text(12);
    // SQL text ends at a NUL byte.
    std::erase(name, '\0');
    if (name.empty()) name = "c" + std::to_string(i);
    table.names.push_back(std::move(name));
  }
  for (int r = 0; r < rows; ++r) {
    std::vector<Cell> row;
    for (int i = 0; i < columns; ++i) row.push_back(readCell(bytes));
    table.rows.push_back(std::move(row));
  }
  return table;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  return out;
}

// The SELECT that yields the table, with the binds its parameters take.
std::string selectFor(const Table& table, std::vector<qv_bind>& binds) {
  auto quoted_name = [](std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
      if (c == '"') out += '"';
      out += c;
    }
    return out + "\"";
  };
  auto value = [&binds](const Cell& cell) -> std::string {
    qv_bind bind{};
    switch (cell.kind) {
      case Kind::kNull:
        return "NULL";
      case Kind::kInteger:
        bind.kind = QV_BIND_INT64;
        bind.i64_ = cell.integer;
        break;
      case Kind::kDouble:
        bind.kind = QV_BIND_DOUBLE;
        bind.f64_ = cell.real;
        break;
      case Kind::kBoundText:
        bind.kind = QV_BIND_TEXT;
        bind.s_ptr = cell.bytes.data();
        bind.s_len = cell.bytes.size();
        break;
      case Kind::kCastText:
        return "CAST(X'" + hex(cell.bytes) + "' AS TEXT)";
      case Kind::kBlob:
        return "X'" + hex(cell.bytes) + "'";
    }
    binds.push_back(bind);
    return "?";
  };
  std::string sql;
  if (table.rows.empty()) {
    sql = "SELECT ";
    for (std::size_t i = 0; i < table.names.size(); ++i) {
      sql += (i == 0 ? "" : ", ") + std::string("NULL AS ") + quoted_name(table.names[i]);
    }
    return sql + " LIMIT 0";
  }
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    sql += r == 0 ? "SELECT " : " UNION ALL SELECT ";
    for (std::size_t i = 0; i < table.names.size(); ++i) {
      if (i > 0) sql += ", ";
      sql += value(table.rows[r][i]);
      if (r == 0) sql += " AS " + quoted_name(table.names[i]);
    }
  }
  return sql;
}

// --- Reading the output back ---

// One field of a CSV record and whether it was enclosed in quotes.
struct CsvField {
  std::string text;
  bool quoted = false;
};
using CsvRecord = std::vector<CsvField>;

// RFC 4180 with "\n" ending each record (the last one too): a field is either enclosed in double
// quotes, with inner quotes doubled, or holds no quote, comma, carriage return or line feed.
// Nothing for text that breaks these rules.
std::optional<std::vector<CsvRecord>> readCsv(std::string_view text) {
  std::vector<CsvRecord> records;
  std::size_t pos = 0;
  while (pos < text.size()) {
    CsvRecord record;
    while (true) {
      CsvField field;
      if (pos < text.size() && text[pos] == '"') {
        field.quoted = true;
        ++pos;
        while (true) {
          if (pos >= text.size()) return std::nullopt;
          if (text[pos] == '"') {
            if (pos + 1 < text.size() && text[pos + 1] == '"') {
              field.text += '"';
              pos += 2;
              continue;
            }
            ++pos;
            break;
          }
          field.text += text[pos++];
        }
      } else {
        while (pos < text.size() && text[pos] != ',' && text[pos] != '\n') {
          if (text[pos] == '"' || text[pos] == '\r') return std::nullopt;
          field.text += text[pos++];
        }
      }
      record.push_back(std::move(field));
      if (pos >= text.size()) return std::nullopt;  // no line feed after the record
      if (text[pos++] == '\n') break;
      if (text[pos - 1] != ',') return std::nullopt;
    }
    records.push_back(std::move(record));
  }
  return records;
}

// nlohmann refuses numbers beyond the range of a double, such as the "1e999" that the renderer
// writes for an infinity. Before parsing, each such number (outside strings) gives way to this
// stand-in, a zero that the renderer never writes in this form, and the reader takes it back.
constexpr std::string_view kInfinityStandIn = "0.0e999";
constexpr double kInfinity = std::numeric_limits<double>::infinity();

std::string withInfinityStandIns(std::string_view json) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < json.size()) {
        out += json[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    const bool value_start =
        i > 0 && (json[i - 1] == ':' || json[i - 1] == ',' || json[i - 1] == '[');
    if (value_start && (c == '-' || (c >= '0' && c <= '9'))) {
      const std::size_t end = json.find_first_not_of("0123456789+-.eE", i);
      const std::string_view number = json.substr(i, end - i);
      if (number == "1e999" || number == "-1e999") {
        out += number.starts_with('-') ? "-" + std::string(kInfinityStandIn) : kInfinityStandIn;
        i += number.size() - 1;
        continue;
      }
    }
    out += c;
  }
  return out;
}

// One value of a row object as the JSON parser reported it.
struct JsonValue {
  enum class Type { kNull, kBoolean, kInteger, kUnsigned, kFloat, kString } type = Type::kNull;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double real = 0;
  std::string text;  // a string's value, a float's text as written
};
using JsonRow = std::vector<std::pair<std::string, JsonValue>>;

// Collects an array of flat objects, keeping every key in order (repeated ones included).
class RowCollector final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<JsonRow> rows;

  bool null() override { return add({}); }
  bool boolean(bool) override { return add({JsonValue::Type::kBoolean}); }
  bool number_integer(number_integer_t value) override {
    JsonValue v{JsonValue::Type::kInteger};
    v.integer = value;
    return add(std::move(v));
  }
  bool number_unsigned(number_unsigned_t value) override {
    JsonValue v{JsonValue::Type::kUnsigned};
    v.unsigned_integer = value;
    return add(std::move(v));
  }
  bool number_float(number_float_t value, const string_t& text) override {
    JsonValue v{JsonValue::Type::kFloat};
    v.real = value;
    v.text = text;
    if (text == kInfinityStandIn || text == "-" + std::string(kInfinityStandIn)) {
      v.real = text.starts_with('-') ? -kInfinity : kInfinity;
      v.text = text.starts_with('-') ? "-1e999" : "1e999";
    }
    return add(std::move(v));
  }
  bool string(string_t& value) override {
    JsonValue v{JsonValue::Type::kString};
    v.text = value;
    return add(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (depth_ != 1) return false;
    ++depth_;
    rows.emplace_back();
    return true;
  }
  bool key(string_t& key) override {
    key_ = key;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return depth_++ == 0; }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool add(JsonValue value) {
    if (depth_ != 2) return false;
    rows.back().emplace_back(key_, std::move(value));
    return true;
  }

  int depth_ = 0;
  std::string key_;
};

// A decimal number's digits without leading or trailing zeros and the power of ten of its last
// digit: "0.00120" and "1.2e-3" both give {"12", -4}.
struct Decimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
  bool operator==(const Decimal&) const = default;
};

std::optional<Decimal> decimalOf(std::string_view text) {
  Decimal decimal;
  std::size_t pos = 0;
  if (pos < text.size() && text[pos] == '-') {
    decimal.negative = true;
    ++pos;
  }
  bool point = false;
  for (; pos < text.size() && text[pos] != 'e' && text[pos] != 'E'; ++pos) {
    if (text[pos] == '.') {
      point = true;
    } else if (text[pos] >= '0' && text[pos] <= '9') {
      decimal.digits += text[pos];
      if (point) --decimal.exponent;
    } else {
      return std::nullopt;
    }
  }
  if (pos < text.size()) {
    std::string_view power = text.substr(pos + 1);
    if (!power.empty() && power.front() == '+') power.remove_prefix(1);
    int value = 0;
    const auto [end, error] = std::from_chars(power.data(), power.data() + power.size(), value);
    if (error != std::errc() || end != power.data() + power.size()) return std::nullopt;
    decimal.exponent += value;
  }
  const std::size_t first = decimal.digits.find_first_not_of('0');
  if (first == std::string::npos) return Decimal{decimal.negative, "", 0};
  decimal.digits.erase(0, first);
  while (decimal.digits.back() == '0') {
    decimal.digits.pop_back();
    ++decimal.exponent;
  }
  return decimal;
}

bool sameBits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// A double's text: reads back to the same bits, carries a point or an exponent (so a reader
// never takes it for an integer), writes its exponent without "+" or leading zeros, and has the
// shortest digits that read back (std::to_chars in scientific form gives those).
void checkDoubleText(std::string_view text, double value) {
  if (std::isinf(value)) {
    QV_FUZZ_CHECK(text == (value > 0 ? "1e999" : "-1e999"));
    return;
  }
  if (value == 0) {
    QV_FUZZ_CHECK(text == (std::signbit(value) ? "-0.0" : "0.0"));
    return;
  }
  const std::string owned(text);
  char* end = nullptr;
  const double read = std::strtod(owned.c_str(), &end);
  QV_FUZZ_CHECK(end == owned.c_str() + owned.size() && sameBits(read, value));
  QV_FUZZ_CHECK(text.find_first_of(".e") != std::string_view::npos);
  const std::size_t e = text.find('e');
  if (e != std::string_view::npos) {
    const std::string_view power = text.substr(e + 1);
    const std::string_view digits = power.starts_with('-') ? power.substr(1) : power;
    QV_FUZZ_CHECK(!digits.empty() && digits.front() != '0');
  }
  char shortest[64];
  const auto result =
      std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific);
  QV_FUZZ_CHECK(result.ec == std::errc());
  const std::optional<Decimal> written = decimalOf(text);
  QV_FUZZ_CHECK(written && written == decimalOf(std::string_view(shortest, result.ptr - shortest)));
}

// The text SQLite holds for a cell of text kind.
std::string textOf(const Cell& cell) {
  return cell.kind == Kind::kBoundText ? qv::fuzz::ReplaceEachBadSubpart(cell.bytes) : cell.bytes;
}

bool isNull(const Cell& cell) {
  return cell.kind == Kind::kNull || (cell.kind == Kind::kDouble && std::isnan(cell.real));
}

void checkCsvField(const CsvField& field, const Cell& cell) {
  const bool needs_quotes = field.text.find_first_of(",\"\r\n") != std::string::npos;
  QV_FUZZ_CHECK(field.quoted == needs_quotes);
  if (isNull(cell)) {
    QV_FUZZ_CHECK(field.text.empty());
    return;
  }
  switch (cell.kind) {
    case Kind::kInteger:
      QV_FUZZ_CHECK(field.text == std::to_string(cell.integer));
      return;
    case Kind::kDouble:
      checkDoubleText(field.text, cell.real);
      return;
    case Kind::kBlob:
      QV_FUZZ_CHECK(field.text == "0x" + hex(cell.bytes));
      return;
    default:
      QV_FUZZ_CHECK(field.text == textOf(cell));
      return;
  }
}

void checkCsv(std::string_view csv, const Table& table) {
  const std::optional<std::vector<CsvRecord>> records = readCsv(csv);
  QV_FUZZ_CHECK(records.has_value());
  QV_FUZZ_CHECK(records->size() == 1 + table.rows.size());
  for (std::size_t r = 0; r < records->size(); ++r) {
    QV_FUZZ_CHECK((*records)[r].size() == table.names.size());
  }
  for (std::size_t i = 0; i < table.names.size(); ++i) {
    const CsvField& name = (*records)[0][i];
    QV_FUZZ_CHECK(name.text == qv::fuzz::ReplaceEachBadSubpart(table.names[i]));
    QV_FUZZ_CHECK(name.quoted == (name.text.find_first_of(",\"\r\n") != std::string::npos));
  }
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    for (std::size_t i = 0; i < table.names.size(); ++i)
      checkCsvField((*records)[r + 1][i], table.rows[r][i]);
  }
}

void checkJsonValue(const JsonValue& value, const Cell& cell) {
  using Type = JsonValue::Type;
  if (isNull(cell)) {
    QV_FUZZ_CHECK(value.type == Type::kNull);
    return;
  }
  switch (cell.kind) {
    case Kind::kInteger:
      if (cell.integer < 0) {
        QV_FUZZ_CHECK(value.type == Type::kInteger && value.integer == cell.integer);
      } else {
        QV_FUZZ_CHECK(value.type == Type::kUnsigned &&
                      value.unsigned_integer == static_cast<std::uint64_t>(cell.integer));
      }
      return;
    case Kind::kDouble:
      QV_FUZZ_CHECK(value.type == Type::kFloat);
      checkDoubleText(value.text, cell.real);
      QV_FUZZ_CHECK(sameBits(value.real, cell.real));
      return;
    case Kind::kBlob:
      QV_FUZZ_CHECK(value.type == Type::kString && value.text == "0x" + hex(cell.bytes));
      return;
    default: {
      const std::string text = textOf(cell);
      QV_FUZZ_CHECK(value.type == Type::kString);
      QV_FUZZ_CHECK(value.text == (qv::fuzz::IsWellFormedUtf8(text) ? text : "0x" + hex(text)));
      return;
    }
  }
}

void checkJson(std::string_view json, const Table& table) {
  RowCollector collector;
  QV_FUZZ_CHECK(nlohmann::json::sax_parse(withInfinityStandIns(json), &collector));
  QV_FUZZ_CHECK(collector.rows.size() == table.rows.size());
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const JsonRow& row = collector.rows[r];
    QV_FUZZ_CHECK(row.size() == table.names.size());
    for (std::size_t i = 0; i < table.names.size(); ++i) {
      QV_FUZZ_CHECK(row[i].first == qv::fuzz::ReplaceEachBadSubpart(table.names[i]));
      checkJsonValue(row[i].second, table.rows[r][i]);
    }
  }
}

// --- Running the library ---

struct Rendered {
  std::string csv;
  std::string json;
};

std::string take(unsigned char* out, std::size_t length) {
  std::string text(reinterpret_cast<const char*>(out), length);
  qv_sqlite_csv_free(out);
  return text;
}

int appendTo(void* user, const unsigned char* data, std::size_t length) {
  static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(data), length);
  return 0;
}

// Streams both renderings, and renders one of them (`whole_json` says which) into one buffer as
// well, which must hold the same bytes. One call of each kind per format would double the cost
// of an input for little more.
Rendered render(const std::string& sql, const std::vector<qv_bind>& binds, bool whole_json) {
  Rendered rendered;
  const qv_bind* bind_data = binds.empty() ? nullptr : binds.data();
  std::size_t written = 0;
  char* error = nullptr;
  int rc = qv_sqlite_csv_stream(kDatabase, sql.c_str(), 1, bind_data, binds.size(), nullptr,
                                appendTo, &rendered.csv, &written, &error);
  if (rc != QV_OK) qv::fuzz::Fail(error == nullptr ? "csv export failed" : error);
  QV_FUZZ_CHECK(written == rendered.csv.size());
  rc = qv_sqlite_json_stream(kDatabase, sql.c_str(), bind_data, binds.size(), nullptr, appendTo,
                             &rendered.json, &written, &error);
  if (rc != QV_OK) qv::fuzz::Fail(error == nullptr ? "json export failed" : error);
  QV_FUZZ_CHECK(written == rendered.json.size());

  unsigned char* out = nullptr;
  std::size_t length = 0;
  if (whole_json) {
    QV_FUZZ_CHECK(qv_sqlite_json_all(kDatabase, sql.c_str(), bind_data, binds.size(), &out, &length,
                                     nullptr) == QV_OK);
    QV_FUZZ_CHECK(take(out, length) == rendered.json);
  } else {
    QV_FUZZ_CHECK(qv_sqlite_csv_all(kDatabase, sql.c_str(), 1, bind_data, binds.size(), &out,
                                    &length) == QV_OK);
    QV_FUZZ_CHECK(take(out, length) == rendered.csv);
  }
  return rendered;
}

}  // namespace qv::fuzz::export_render_checks

QV_FUZZ_TARGET(export_render) {
  using namespace qv::fuzz::export_render_checks;
  qv::fuzz::ByteReader bytes(input);
  const Table table = readTable(bytes);
  std::vector<qv_bind> binds;
  const std::string sql = selectFor(table, binds);
  const Rendered rendered = render(sql, binds, /*whole_json=*/sql.size() % 2 == 0);
  checkCsv(rendered.csv, table);
  checkJson(rendered.json, table);
}
