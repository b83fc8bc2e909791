/*
 * Builds the "/query" handler, which checks the method, decodes the JSON body, normalises and
 * checks the format and SQL, screens the SQL as text, adds a row cap and streams the result as
 * JSON or CSV through StreamExportAnswer. Each failed check returns a plain-text error (405 for a
 * wrong method, 400 otherwise) before any header is set.
 */
#include "server/endpoints/sql_query_handler.h"

#include <cstdint>
#include <optional>
#include <string>

#include "server/endpoints/export_answer.h"
#include "server/endpoints/request_text.h"
#include "server/endpoints/sql_query_request.h"
#include "server/endpoints/sql_screen.h"
#include "server/http/plain_text.h"

namespace qv::endpoints {
namespace {

constexpr std::int64_t kRowCap = 1'000'000'000;

}  // namespace

http::Handler SQLQueryHandler(const EndpointDeps& deps) {
  return [deps](const http::Request& request, http::ResponseWriter& response,
                const base::ContextPtr& ctx) {
    if (request.method != "POST")
      return http::WritePlainTextError(response, 405, "method not allowed");

    // The server keeps none of a body beyond its limit, so one that was cut is refused whole.
    std::optional<SqlQueryRequest> body;
    if (!request.body_too_large) body = decodeSqlQueryRequest(request.body);
    if (!body) return http::WritePlainTextError(response, 400, "invalid JSON body");

    // The format is both trimmed and lowered, so " CSV " is accepted as "csv".
    const std::string format = toLower(trimSpace(body->format));
    if (format != "json" && format != "csv") {
      return http::WritePlainTextError(response, 400, "format must be 'json' or 'csv'");
    }
    const std::string_view sql = trimSpace(body->sql);
    if (sql.empty()) {
      return http::WritePlainTextError(response, 400, "sql must be a non-empty SELECT/WITH query");
    }
    // The screen runs on the trimmed SQL before the cap is added, so the LIMIT that applyRowLimit
    // appends never meets the keyword check.
    const ScreenVerdict verdict = isSafeReadOnlySQL(sql);
    if (!verdict.accepted) {
      return http::WritePlainTextError(response, 400, "query rejected: " + verdict.reason);
    }
    // A max_rows outside 1..kRowCap falls back to kRowCap, and that includes 0 when the field is
    // absent. So max_rows 0 or -5 gives a cap of 1,000,000,000, while 250 gives 250.
    const std::int64_t cap =
        body->max_rows >= 1 && body->max_rows <= kRowCap ? body->max_rows : kRowCap;
    const std::string capped_sql = applyRowLimit(sql, cap);

    response.SetHeader("Cache-Control", "no-store");
    response.SetHeader("X-Content-Type-Options", "nosniff");
    const bool csv = format == "csv";
    response.SetHeader("Content-Type",
                       csv ? "text/csv; charset=utf-8" : "application/json; charset=utf-8");
    StreamExportAnswer(
        {.format = csv ? ExportFormat::kCsv : ExportFormat::kJson,
         .sql = capped_sql,
         .args = {},
         .log_prefix = csv ? "sql http csv stream error: " : "sql http json stream error: ",
         .log_level = log::kWarn,
         .refused_sql_is_bad_request = true},
        deps, ctx, response);
  };
}

}  // namespace qv::endpoints
