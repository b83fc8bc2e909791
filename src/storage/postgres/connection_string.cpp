#include "storage/postgres/connection_string.h"

#include <cctype>
#include <string>

namespace qv::storage {
namespace {

constexpr std::string_view kRedacted = "REDACTED";

bool isUrl(std::string_view text) {
  return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

bool isSpace(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// A URL: the password of "user:password@" and of any "password=" query parameter.
std::string redactUrl(std::string_view url) {
  const std::size_t authority = url.find("://") + 3;
  const std::size_t query = url.find('?', authority);
  const std::string_view before_query = url.substr(0, query);
  std::string out;
  // The last '@' ends the user part, so an unencoded '@' in a password is still hidden.
  const std::size_t at = before_query.rfind('@');
  const std::size_t colon = at == std::string_view::npos || at < authority
                                ? std::string_view::npos
                                : before_query.find(':', authority);
  if (colon != std::string_view::npos && colon < at && colon + 1 < at) {
    out.append(url.substr(0, colon + 1)).append(kRedacted).append(before_query.substr(at));
  } else {
    out.append(before_query);
  }
  if (query == std::string_view::npos) return out;

  std::string_view params = url.substr(query + 1);
  out.push_back('?');
  while (true) {
    const std::size_t amp = params.find('&');
    const std::string_view param = params.substr(0, amp);
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && param.substr(0, eq) == "password") {
      out.append(param.substr(0, eq + 1)).append(kRedacted);
    } else {
      out.append(param);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    params.remove_prefix(amp + 1);
  }
  return out;
}

// A key/value string, parsed as libpq does: "key = value" pairs separated by white space, where a
// value is either a run of non-space characters or single-quoted, with backslash escapes in both.
std::string redactKeyValue(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    while (i < text.size() && isSpace(text[i])) ++i;
    const std::size_t key_start = i;
    while (i < text.size() && text[i] != '=' && !isSpace(text[i])) ++i;
    const std::string_view key = text.substr(key_start, i - key_start);
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') {
      out.append(text.substr(start, i - start));
      continue;
    }
    ++i;
    while (i < text.size() && isSpace(text[i])) ++i;
    out.append(text.substr(start, i - start));

    const std::size_t value_start = i;
    std::string value;  // unescaped
    if (i < text.size() && text[i] == '\'') {
      ++i;
      while (i < text.size() && text[i] != '\'') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value.push_back(text[i++]);
      }
      if (i < text.size()) ++i;  // the closing quote
    } else {
      while (i < text.size() && !isSpace(text[i])) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value.push_back(text[i++]);
      }
    }
    const std::string_view raw = text.substr(value_start, i - value_start);
    if (key == "password" && !raw.empty()) {
      out.append(kRedacted);
    } else if (key == "dbname" && (isUrl(value) || value.find('=') != std::string::npos) &&
               RedactConnectionString(value) != value) {
      // libpq expands a dbname that is a connection string of its own.
      out.append(kRedacted);
    } else {
      out.append(raw);
    }
  }
  return out;
}

}  // namespace

std::string RedactConnectionString(std::string_view conninfo) {
  return isUrl(conninfo) ? redactUrl(conninfo) : redactKeyValue(conninfo);
}

}  // namespace qv::storage
