#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::endpoints {

// The body of a "/query" request: {"format": "json"|"csv", "sql": "...", "max_rows": 10}.
struct SqlQueryRequest {
  std::string format;
  std::string sql;
  std::int64_t max_rows = 0;  // 0 when absent
};

// Reads the first JSON value of `body` (bytes after it are ignored). It must be an object (or
// null, which leaves every field unset) whose keys name the three fields without regard to
// letter case ("FORMAT" is "format"); a repeated key counts with its last value. "format" and
// "sql" take strings, "max_rows" a whole number within 64 bits; null leaves a field unset. Any
// other key, value type or malformed JSON yields nothing.
std::optional<SqlQueryRequest> decodeSqlQueryRequest(std::string_view body);

}  // namespace qv::endpoints
