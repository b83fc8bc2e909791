#include "server/endpoints/sql_query_request.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace qv::endpoints {
namespace {

using Json = nlohmann::json;

enum class Field { kNone, kFormat, kSql, kMaxRows };

// A key folded for matching field names: ASCII letters lowered, and the two non-ASCII characters
// that fold onto ASCII letters (U+017F long s onto "s", U+212A Kelvin sign onto "k") replaced.
std::string foldKey(std::string_view key) {
  static constexpr std::string_view kLongS = "\xC5\xBF";
  static constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";
  std::string out;
  out.reserve(key.size());
  while (!key.empty()) {
    if (key.starts_with(kLongS)) {
      out.push_back('s');
      key.remove_prefix(kLongS.size());
    } else if (key.starts_with(kKelvinSign)) {
      out.push_back('k');
      key.remove_prefix(kKelvinSign.size());
    } else {
      const char c = key.front();
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      key.remove_prefix(1);
    }
  }
  return out;
}

Field fieldOf(std::string_view key) {
  const std::string folded = foldKey(key);
  if (folded == "format") return Field::kFormat;
  if (folded == "sql") return Field::kSql;
  if (folded == "max_rows") return Field::kMaxRows;
  return Field::kNone;
}

// Fills a request from the parser's events in document order, so the last of repeated keys
// wins. Returning false stops the parse: the body is refused.
class RequestReader final : public nlohmann::json_sax<Json> {
 public:
  explicit RequestReader(SqlQueryRequest& out) : out_(out) {}

  bool null() override { return true; }  // leaves the field (or the whole request) unset
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t value) override { return setMaxRows(value); }
  bool number_unsigned(number_unsigned_t value) override {
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
    return setMaxRows(static_cast<std::int64_t>(value));
  }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool string(string_t& value) override {
    if (depth_ != 1) return false;
    if (field_ == Field::kFormat) {
      out_.format = std::move(value);
      return true;
    }
    if (field_ == Field::kSql) {
      out_.sql = std::move(value);
      return true;
    }
    return false;
  }
  bool binary(binary_t&) override { return false; }
  // Only the request object itself; an object or array as a field's value is a type mismatch.
  bool start_object(std::size_t) override { return depth_++ == 0; }
  bool key(string_t& key) override {
    field_ = fieldOf(key);
    return field_ != Field::kNone;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool setMaxRows(std::int64_t value) {
    if (depth_ != 1 || field_ != Field::kMaxRows) return false;
    out_.max_rows = value;
    return true;
  }

  SqlQueryRequest& out_;
  int depth_ = 0;
  Field field_ = Field::kNone;
};

}  // namespace

std::optional<SqlQueryRequest> decodeSqlQueryRequest(std::string_view body) {
  SqlQueryRequest request;
  RequestReader reader(request);
  // Not strict: parsing ends after the first value, whatever follows it.
  try {
    if (!Json::sax_parse(body.begin(), body.end(), &reader, Json::input_format_t::json,
                         /*strict=*/false)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return request;
}

}  // namespace qv::endpoints
