// The data endpoints' reading of a request over any input: its first line is taken as a request
// target (path, query string), the rest as a /query body and as the bytes of requests built here
// whose reading is known. Checks what the readers promise: percent-decoding, the series path's two
// segments (only the ticker is decoded again, so a "/" in it can only come from an escape), the
// first well-formed query value, the request text helpers and the body's fields.
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "byte_reader.h"
#include "fuzz/fuzz_target.h"
#include "server/endpoints/request_path.h"
#include "server/endpoints/request_text.h"
#include "server/endpoints/sql_query_request.h"
#include "server/http/request.h"
#include "server/http/url.h"

namespace qv::fuzz::http_request_target_checks {

namespace endpoints = qv::endpoints;
namespace http = qv::http;

// Every byte as %XX, in alternating letter case.
std::string escapeAll(std::string_view text) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const char* hex = i % 2 == 0 ? kUpper : kLower;
    out += '%';
    out += hex[byte >> 4];
    out += hex[byte & 0x0F];
  }
  return out;
}

std::string replaceAll(std::string_view text, char from, std::string_view to) {
  std::string out;
  for (char c : text) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  return out;
}

bool within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void checkPathUnescape(std::string_view raw) {
  const std::optional<std::string> path = http::PathUnescape(raw);
  // A query string's decoding is the path's, with "+" read as an escaped blank.
  QV_FUZZ_CHECK(http::QueryUnescape(raw) == http::PathUnescape(replaceAll(raw, '+', "%20")));
  if (!path) return;
  std::size_t escapes = 0;
  for (char c : raw) escapes += c == '%' ? 1 : 0;
  QV_FUZZ_CHECK(path->size() == raw.size() - 2 * escapes);
  QV_FUZZ_CHECK(http::PathUnescape(escapeAll(*path)) == path);
}

void checkTail(std::string_view path, std::string_view prefix) {
  const std::optional<std::string_view> rest = endpoints::tail(path, prefix);
  if (!rest) return;
  QV_FUZZ_CHECK(path.starts_with(prefix) && within(*rest, path.substr(prefix.size())));
  QV_FUZZ_CHECK(!rest->empty() && rest->front() != '/' && rest->back() != '/');
  // Only slashes around it.
  const std::size_t start = static_cast<std::size_t>(rest->data() - path.data());
  const std::string_view before = path.substr(prefix.size(), start - prefix.size());
  const std::string_view after = path.substr(start + rest->size());
  QV_FUZZ_CHECK(before.find_first_not_of('/') == std::string_view::npos);
  QV_FUZZ_CHECK(after.find_first_not_of('/') == std::string_view::npos);
}

void checkChronoPath(std::string_view path) {
  const std::optional<endpoints::ChronoPath> parsed = endpoints::parseChronoPath(path);
  if (!parsed) return;
  QV_FUZZ_CHECK(path.starts_with("/chronological/"));
  QV_FUZZ_CHECK(!parsed->source_id.empty() && parsed->source_id.find('/') == std::string::npos);
  QV_FUZZ_CHECK(!parsed->ticker.empty());
  // The same series named with its ticker escaped byte by byte.
  const auto again = endpoints::parseChronoPath("/chronological/" + parsed->source_id + "/" +
                                                escapeAll(parsed->ticker));
  QV_FUZZ_CHECK(again && again->source_id == parsed->source_id && again->ticker == parsed->ticker);
}

bool isAsciiBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The UTF-8 forms of the non-ASCII blanks that trimSpace names.
std::vector<std::string> unicodeBlanks() {
  std::vector<std::string> blanks;
  auto utf8 = [](char32_t cp) {
    std::string out;
    if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (cp & 0x3F));
    return out;
  };
  for (char32_t cp : {0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
    blanks.push_back(utf8(cp));
  for (char32_t cp = 0x2000; cp <= 0x200A; ++cp) blanks.push_back(utf8(cp));
  return blanks;
}

void checkTextHelpers(std::string_view text) {
  static const std::vector<std::string> kUnicodeBlanks = unicodeBlanks();
  const std::string_view trimmed = endpoints::trimSpace(text);
  QV_FUZZ_CHECK(within(trimmed, text));
  QV_FUZZ_CHECK(endpoints::trimSpace(trimmed) == trimmed);
  if (!trimmed.empty()) {
    QV_FUZZ_CHECK(!isAsciiBlank(trimmed.front()) && !isAsciiBlank(trimmed.back()));
    for (const std::string& blank : kUnicodeBlanks)
      QV_FUZZ_CHECK(!trimmed.starts_with(blank) && !trimmed.ends_with(blank));
  }

  const std::string lower = endpoints::toLower(text);
  QV_FUZZ_CHECK(lower.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos);
  QV_FUZZ_CHECK(endpoints::toLower(lower) == lower);
  QV_FUZZ_CHECK(lower.size() <= text.size());

  // A decimal integer: an optional sign, then digits only, within 64 bits.
  const std::optional<std::int64_t> number = endpoints::parseDecimalInt64(text);
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const bool well_formed =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  std::optional<std::int64_t> expected;
  if (well_formed) {
    // from_chars reads "-" but not "+".
    const std::string_view signed_text = text.front() == '+' ? digits : text;
    std::int64_t value = 0;
    const auto [end, error] =
        std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (error == std::errc() && end == signed_text.data() + signed_text.size()) expected = value;
  }
  QV_FUZZ_CHECK(number == expected);
  if (number) QV_FUZZ_CHECK(endpoints::parseDecimalInt64(std::to_string(*number)) == number);
}

void checkRequestTarget(std::string_view target) {
  const std::size_t question = target.find('?');
  http::Request request;
  request.raw_path = std::string(target.substr(0, question));
  if (question != std::string_view::npos)
    request.raw_query = std::string(target.substr(question + 1));
  checkPathUnescape(request.raw_path);
  checkPathUnescape(request.raw_query);
  const std::optional<std::string> path = http::PathUnescape(request.raw_path);
  if (path) {
    request.path = *path;
    checkTail(request.path, "/standard/");
    checkTail(request.path, "/chronological/");
    checkChronoPath(request.path);
  }
  for (std::string_view key : {"format", "max_items", "fetcher_source_id", "from", "to"}) {
    if (const std::optional<std::string> value = request.QueryValue(key)) checkTextHelpers(*value);
  }
}

// A query string of pairs whose keys are escaped and whose values are written in one of the
// form encodings, with malformed pairs between them: each key finds the value of its first
// well-formed pair.
void checkBuiltQuery(qv::fuzz::ByteReader& bytes) {
  std::vector<std::pair<std::string, std::string>> pairs;
  http::Request request;
  for (int n = bytes.Byte() % 6; n > 0; --n) {
    const std::uint8_t how = bytes.Byte();
    std::string key = bytes.Text(8);
    std::string value = bytes.Text(16);
    if (!request.raw_query.empty()) request.raw_query += how & 0x80 ? "&&" : "&";
    switch (how % 5) {
      case 0:  // a malformed value
        request.raw_query += escapeAll(key) + "=%z" + escapeAll(value);
        continue;
      case 1:  // a malformed key
        request.raw_query += escapeAll(key) + "%=" + escapeAll(value);
        continue;
      case 2:  // every byte escaped
        request.raw_query += escapeAll(key) + "=" + escapeAll(value);
        break;
      case 3:  // blanks as "+", every other byte escaped
        request.raw_query += escapeAll(key) + "=";
        for (std::size_t i = 0; i < value.size(); ++i) {
          request.raw_query += value[i] == ' ' ? "+" : escapeAll(value.substr(i, 1));
        }
        break;
      default:  // as it is, but for the bytes that the form encoding gives a meaning
        request.raw_query +=
            escapeAll(key) + "=" +
            replaceAll(replaceAll(replaceAll(value, '%', "%25"), '+', "%2B"), '&', "%26");
        break;
    }
    pairs.emplace_back(std::move(key), std::move(value));
  }
  for (const auto& [key, value] : pairs) {
    std::optional<std::string> first;
    for (const auto& [other_key, other_value] : pairs) {
      if (other_key == key) {
        first = other_value;
        break;
      }
    }
    QV_FUZZ_CHECK(request.QueryValue(key) == first);
  }
}

// A series path built from a source ID (any bytes but "/") and a ticker (any bytes, escaped).
void checkBuiltChronoPath(qv::fuzz::ByteReader& bytes) {
  const std::string source_id = replaceAll(bytes.Text(16), '/', "");
  const std::string ticker = bytes.Text(16);
  const std::uint8_t slashes = bytes.Byte();
  const std::string path = "/chronological/" + std::string(slashes % 3, '/') + source_id + "/" +
                           escapeAll(ticker) + std::string(slashes / 3 % 3, '/');
  const std::optional<endpoints::ChronoPath> parsed = endpoints::parseChronoPath(path);
  if (source_id.empty() || ticker.empty()) {
    QV_FUZZ_CHECK(!parsed);
    return;
  }
  QV_FUZZ_CHECK(parsed && parsed->source_id == source_id && parsed->ticker == ticker);
}

void checkBody(std::string_view body) {
  const std::optional<endpoints::SqlQueryRequest> request = endpoints::decodeSqlQueryRequest(body);
  if (!request) return;
  checkTextHelpers(request->format);
  checkTextHelpers(request->sql);
  // The fields written back under other spellings of their keys, with bytes after the object.
  static constexpr std::string_view kFormatKeys[] = {"format", "FORMAT", "Format"};
  static constexpr std::string_view kSqlKeys[] = {"sql", "SQL", "\xC5\xBFql"};
  static constexpr std::string_view kMaxRowsKeys[] = {"max_rows", "MAX_ROWS", "Max_Rows"};
  const std::size_t spelling = body.size() % 3;
  nlohmann::ordered_json again;
  again[std::string(kFormatKeys[spelling])] = request->format;
  again[std::string(kSqlKeys[spelling])] = request->sql;
  again[std::string(kMaxRowsKeys[spelling])] = request->max_rows;
  const auto reread = endpoints::decodeSqlQueryRequest(again.dump() + " {\"sql\":1");
  QV_FUZZ_CHECK(reread && reread->format == request->format && reread->sql == request->sql &&
                reread->max_rows == request->max_rows);
}

}  // namespace qv::fuzz::http_request_target_checks

QV_FUZZ_TARGET(http_request_target) {
  using namespace qv::fuzz::http_request_target_checks;
  const auto [target, body] = qv::fuzz::SplitAtFirstLineBreak(qv::fuzz::AsText(input));
  checkRequestTarget(target);
  checkTextHelpers(target);
  checkBody(body);

  qv::fuzz::ByteReader bytes(input);
  checkBuiltQuery(bytes);
  checkBuiltChronoPath(bytes);
}
