#include "server/endpoints/data_endpoints.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/endpoints/export_answer.h"
#include "server/endpoints/request_path.h"
#include "server/endpoints/request_text.h"
#include "server/http/plain_text.h"
#include "storage/persistable.h"

namespace qv::endpoints {
namespace {

constexpr std::int64_t kMaxItems = 100'000'000;
constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kNotRegistered =
    "No fetcher with that sourceID is registered in your Quorvane application";
constexpr std::string_view kBadFormat = "format must be 'json' or 'csv'";

// The "format" parameter, compared in lower case; `fallback` when absent or empty. Nothing when
// it names neither format.
std::optional<ExportFormat> formatParameter(const http::Request& request,
                                            std::optional<ExportFormat> fallback) {
  const std::string value = toLower(request.QueryValue("format").value_or(""));
  if (value.empty()) return fallback;
  if (value == "json") return ExportFormat::kJson;
  if (value == "csv") return ExportFormat::kCsv;
  return std::nullopt;
}

std::string_view contentType(ExportFormat format) {
  return format == ExportFormat::kCsv ? "text/csv" : "application/json";
}

// The zero row of a configured fetcher's kind, or null after answering 404.
const storage::FetcherPersistable* registeredRowKind(const EndpointDeps& deps,
                                                     const std::string& source_id,
                                                     http::ResponseWriter& response) {
  const storage::FetcherPersistable* row_kind = deps.row_kind(source_id);
  if (row_kind == nullptr) http::WritePlainTextError(response, 404, kNotRegistered);
  return row_kind;
}

std::string joined(const std::vector<std::string>& columns) {
  return fmt::format("{}", fmt::join(columns, ","));
}

// A time-range bound in Unix milliseconds: `fallback` when absent or empty, nothing when it is
// not a number or is negative.
std::optional<std::int64_t> millisParameter(const http::Request& request, std::string_view key,
                                            std::int64_t fallback) {
  const std::string value = request.QueryValue(key).value_or("");
  if (value.empty()) return fallback;
  const std::optional<std::int64_t> millis = parseDecimalInt64(value);
  if (!millis || *millis < 0) return std::nullopt;
  return millis;
}

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

http::Handler StandardHandler(const EndpointDeps& deps) {
  return [deps](const http::Request& request, http::ResponseWriter& response,
                const base::ContextPtr& ctx) {
    const std::optional<std::string_view> source_id = tail(request.path, "/standard/");
    if (!source_id) return http::WritePlainTextError(response, 404, kNotFound);
    const storage::FetcherPersistable* row_kind =
        registeredRowKind(deps, std::string(*source_id), response);
    if (row_kind == nullptr) return;

    const std::optional<ExportFormat> format = formatParameter(request, ExportFormat::kJson);
    if (!format) return http::WritePlainTextError(response, 400, kBadFormat);

    std::int64_t max_items = kMaxItems;
    const std::string max_items_text = request.QueryValue("max_items").value_or("");
    if (!max_items_text.empty()) {
      const std::optional<std::int64_t> parsed = parseDecimalInt64(max_items_text);
      if (!parsed || *parsed <= 0) {
        return http::WritePlainTextError(response, 400, "max_items must be a positive integer");
      }
      if (*parsed > kMaxItems)
        return http::WritePlainTextError(response, 400, "max_items too large");
      max_items = *parsed;
    }

    // Time series come newest first; lists have no time column, so the newest rows are the last
    // inserted ones.
    const auto* time_bound = dynamic_cast<const storage::TimeBoundPersistable*>(row_kind);
    const std::string order_column = time_bound ? time_bound->TimestampColumn() : "rowid";
    const std::string sql =
        fmt::format("SELECT {} FROM {} ORDER BY {} DESC LIMIT ?", joined(row_kind->ColumnNames()),
                    row_kind->TableName(), order_column);
    const exporter::BindArg args[] = {max_items};

    response.SetHeader("Content-Type", contentType(*format));
    StreamExportAnswer({.format = *format,
                        .sql = sql,
                        .args = args,
                        .log_prefix = "",
                        .log_level = log::kError,
                        .row_kind = row_kind},
                       deps, ctx, response);
  };
}

http::Handler ChronologicalHandler(const EndpointDeps& deps) {
  return [deps](const http::Request& request, http::ResponseWriter& response,
                const base::ContextPtr& ctx) {
    std::optional<ChronoPath> path = parseChronoPath(request.path);
    if (!path) return http::WritePlainTextError(response, 404, kNotFound);
    const storage::FetcherPersistable* row_kind =
        registeredRowKind(deps, path->source_id, response);
    if (row_kind == nullptr) return;
    const auto* time_bound = dynamic_cast<const storage::TimeBoundPersistable*>(row_kind);
    if (time_bound == nullptr) {
      return http::WritePlainTextError(response, 400,
                                       "This sourceID is not time-series/chronological");
    }

    const std::optional<ExportFormat> format = formatParameter(request, std::nullopt);
    if (!format) return http::WritePlainTextError(response, 400, kBadFormat);

    const std::optional<std::int64_t> from = millisParameter(request, "from_when", 0);
    if (!from) {
      return http::WritePlainTextError(response, 400, "from_when must be unix milliseconds >= 0");
    }
    const std::optional<std::int64_t> to = millisParameter(request, "to_when", nowMillis());
    if (!to) {
      return http::WritePlainTextError(response, 400, "to_when must be unix milliseconds >= 0");
    }
    if (*to < *from)
      return http::WritePlainTextError(response, 400, "to_when must be >= from_when");

    const std::vector<std::string>& grouping = time_bound->GroupingColumns();
    if (grouping.empty()) {
      return http::WritePlainTextError(response, 500,
                                       "chronological source has no grouping column");
    }
    const std::string timestamp = time_bound->TimestampColumn();
    const std::string sql =
        fmt::format("SELECT {} FROM {} WHERE {} = ? AND {} BETWEEN ? AND ? ORDER BY {} ASC",
                    joined(time_bound->ColumnNames()), time_bound->TableName(), grouping.front(),
                    timestamp, timestamp, timestamp);
    const exporter::BindArg args[] = {std::move(path->ticker), *from, *to};

    const bool csv = *format == ExportFormat::kCsv;
    response.SetHeader("Content-Type", contentType(*format));
    StreamExportAnswer({.format = *format,
                        .sql = sql,
                        .args = args,
                        .log_prefix = csv ? "chronological csv stream error: "
                                          : "chronological json stream error: ",
                        .log_level = log::kError,
                        .row_kind = row_kind},
                       deps, ctx, response);
  };
}

}  // namespace qv::endpoints
