/*
 * Serves a fetcher's stored rows and its coverage report over HTTP. Each handler looks up the row
 * kind for the source ID in the path through deps.row_kind and answers 404 if none is registered.
 * It then checks its query parameters and answers 400 on the first bad one. The standard and
 * chronological handlers build one SELECT from the row kind's table and column names and hand it
 * to StreamExportAnswer, which streams the rows. The coverage handler reads on its own PostgreSQL
 * lease or read-only SQLite connection and builds its whole body before anything is sent.
 */
#include "server/endpoints/data_endpoints.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "calendar/new_york_clock.h"
#include "log/logger.h"
#include "server/endpoints/coverage_report.h"
#include "server/endpoints/export_answer.h"
#include "server/endpoints/request_path.h"
#include "server/endpoints/request_text.h"
#include "server/http/plain_text.h"
#include "storage/coverage_scan.h"
#include "storage/persistable.h"
#include "storage/postgres/pg_coverage_source.h"
#include "storage/sqlite/connection.h"

namespace qv::endpoints {
namespace {

// Upper bound and default of max_items on the standard endpoint.
constexpr std::int64_t kMaxItems = 100'000'000;
constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kNotRegistered =
    "No fetcher with that sourceID is registered in your Quorvane application";
constexpr std::string_view kBadFormat = "format must be 'json' or 'csv'";
// Default and largest count of holes kept per series in a coverage report, set by the "gaps"
// parameter.
constexpr std::int64_t kDefaultCoverageGaps = 5;
constexpr std::int64_t kMostCoverageGaps = 100;
// As long as the export library waits for a database another connection is changing.
constexpr int kReadBusyTimeoutMs = 5000;

// The "format" parameter, compared in lower case; `fallback` when absent or empty. Nothing when
// it names neither format.
std::optional<ExportFormat> formatParameter(const http::Request& request,
                                            std::optional<ExportFormat> fallback) {
  // An absent parameter and an empty one both fall back; "JSON" and "Csv" are accepted like their
  // lower-case forms.
  const std::string value = toLower(request.QueryValue("format").value_or(""));
  if (value.empty()) return fallback;
  if (value == "json") return ExportFormat::kJson;
  if (value == "csv") return ExportFormat::kCsv;
  return std::nullopt;
}

std::string_view contentType(ExportFormat format) {
  // Anything but CSV gets the JSON type.
  return format == ExportFormat::kCsv ? "text/csv" : "application/json";
}

// The zero row of a configured fetcher's kind, or null after answering 404.
const storage::FetcherPersistable* registeredRowKind(const EndpointDeps& deps,
                                                     const std::string& source_id,
                                                     http::ResponseWriter& response) {
  // The 404 is written here, so a caller only returns on null and must not write again.
  const storage::FetcherPersistable* row_kind = deps.row_kind(source_id);
  if (row_kind == nullptr) http::WritePlainTextError(response, 404, kNotRegistered);
  return row_kind;
}

std::string joined(const std::vector<std::string>& columns) {
  // Builds the comma-joined column list for the SELECT: {"t","open"} gives "t,open".
  return fmt::format("{}", fmt::join(columns, ","));
}

// A time-range bound in Unix milliseconds: `fallback` when absent or empty, nothing when it is
// not a number or is negative.
std::optional<std::int64_t> millisParameter(const http::Request& request, std::string_view key,
                                            std::int64_t fallback) {
  const std::string value = request.QueryValue(key).value_or("");
  if (value.empty()) return fallback;
  // A value that fails parseDecimalInt64 or is below zero yields nothing, and the caller answers
  // 400; zero itself is allowed.
  const std::optional<std::int64_t> millis = parseDecimalInt64(value);
  if (!millis || *millis < 0) return std::nullopt;
  return millis;
}

// The answer to a coverage read that failed: the time limit (504), the service stopping or the
// client going away (503), else 500 with the error.
void writeCoverageFailure(const base::Error& error, const EndpointDeps& deps,
                          http::ResponseWriter& response) {
  // Checked before IsCancellation, so a time-limit error always gets 504.
  if (error.Is(base::ErrorCode::kDeadlineExceeded)) {
    return http::WritePlainTextError(
        response, 504,
        fmt::format("query time limit of {} s exceeded", deps.query_timeout.count()));
  }
  if (error.IsCancellation()) {
    return http::WritePlainTextError(response, 503, "service is shutting down");
  }
  // Only the 500 case is logged.
  log::Errf("coverage: {}", error.Message());
  http::WritePlainTextError(response, 500, error.Message());
}

// The body of the coverage report of `row_kind`'s table, read on `conn`.
base::Result<std::string> coverageBody(const EndpointDeps& deps, const std::string& source_id,
                                       const storage::FetcherPersistable& row_kind,
                                       ExportFormat format, std::int64_t max_gaps,
                                       std::optional<std::string> ticker,
                                       storage::CoverageSource& source, const base::Context& ctx) {
  // A row kind that is not time-bound is a list, whose report is only a row count and the last
  // refresh.
  const auto* time_bound = dynamic_cast<const storage::TimeBoundPersistable*>(&row_kind);
  if (time_bound == nullptr) {
    base::Result<storage::ListSummary> summary =
        source.ReadListSummary(ctx, row_kind.TableName(), source_id);
    if (!summary.ok()) return summary.error();
    const ListCoverage report{source_id, row_kind.TableName(), summary->rows,
                              summary->last_refresh_ms};
    return format == ExportFormat::kCsv ? CoverageCsv(report) : CoverageJson(report);
  }

  if (!deps.bar_timing) return base::Error("no bar timing lookup");
  base::Result<calendar::BarTiming> timing = deps.bar_timing(source_id);
  // The source ID is prefixed to the lookup error, so the error text names the fetcher.
  if (!timing.ok()) return base::Errorf("{}: {}", source_id, timing.error());
  QV_RETURN_IF_ERROR(calendar::CheckNewYorkZone());
  // The measure is built from the fetcher's bar timing, and the collector uses it for every pair
  // the scan reports.
  const calendar::GapMeasure measure(*timing);
  CoverageCollector collector(measure, static_cast<std::size_t>(max_gaps));
  // The series column is the first grouping column, and `only_series` limits the scan to one
  // ticker when one is given.
  const storage::SeriesScan scan{
      .table = time_bound->TableName(),
      .series_column = time_bound->GroupingColumns().front(),
      .time_column = time_bound->TimestampColumn(),
      // Without holes to report, the pass only counts.
      .pair_distance_ms =
          max_gaps > 0 ? measure.CandidateDistanceMs() : std::numeric_limits<std::int64_t>::max(),
      .only_series = std::move(ticker),
  };
  QV_RETURN_IF_ERROR(source.ScanSeries(ctx, scan, collector));
  // timing is moved into the report only after the scan has finished with the measure.
  const BarsCoverage report{source_id, scan.table, std::move(timing).value(),
                            std::move(collector).Take()};
  return format == ExportFormat::kCsv ? CoverageCsv(report) : CoverageJson(report);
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
    // When tail yields nothing, the path does not have the expected form, and the answer is 404.
    const std::optional<std::string_view> source_id = tail(request.path, "/standard/");
    if (!source_id) return http::WritePlainTextError(response, 404, kNotFound);
    const storage::FetcherPersistable* row_kind =
        registeredRowKind(deps, std::string(*source_id), response);
    if (row_kind == nullptr) return;

    // Format defaults to JSON here.
    const std::optional<ExportFormat> format = formatParameter(request, ExportFormat::kJson);
    if (!format) return http::WritePlainTextError(response, 400, kBadFormat);

    std::int64_t max_items = kMaxItems;
    const std::string max_items_text = request.QueryValue("max_items").value_or("");
    if (!max_items_text.empty()) {
      const std::optional<std::int64_t> parsed = parseDecimalInt64(max_items_text);
      // max_items must parse and be at least 1, so 0 and negatives are refused, as is anything
      // above kMaxItems.
      if (!parsed || *parsed <= 0) {
        return http::WritePlainTextError(response, 400, "max_items must be a positive integer");
      }
      if (*parsed > kMaxItems)
        return http::WritePlainTextError(response, 400, "max_items too large");
      max_items = *parsed;
    }

    // Time series come newest first; lists have no time column, so the newest rows are the last
    // inserted ones: the highest rowid in SQLite, the latest place (ctid) in the freshly loaded
    // table on PostgreSQL.
    const auto* time_bound = dynamic_cast<const storage::TimeBoundPersistable*>(row_kind);
    const std::string order_column =
        time_bound ? time_bound->TimestampColumn() : (deps.pg != nullptr ? "ctid" : "rowid");
    // Only max_items is bound. Table and column names come from the registered row kind and are
    // formatted into the text, e.g. "SELECT t,open FROM prices ORDER BY t DESC LIMIT ?".
    const std::string sql =
        fmt::format("SELECT {} FROM {} ORDER BY {} DESC LIMIT ?", joined(row_kind->ColumnNames()),
                    row_kind->TableName(), order_column);
    const exporter::BindArg args[] = {max_items};

    // The content type is set before streaming starts, because headers cannot change once rows are
    // sent.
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
    // Only time-bound row kinds have a timestamp to range over; lists get 400.
    const auto* time_bound = dynamic_cast<const storage::TimeBoundPersistable*>(row_kind);
    if (time_bound == nullptr) {
      return http::WritePlainTextError(response, 400,
                                       "This sourceID is not time-series/chronological");
    }

    // There is no fallback, so this endpoint requires format and an absent one gets 400 with
    // kBadFormat.
    const std::optional<ExportFormat> format = formatParameter(request, std::nullopt);
    if (!format) return http::WritePlainTextError(response, 400, kBadFormat);

    const std::optional<std::int64_t> from = millisParameter(request, "from_when", 0);
    if (!from) {
      return http::WritePlainTextError(response, 400, "from_when must be unix milliseconds >= 0");
    }
    // to_when defaults to the current time in Unix milliseconds and from_when to 0, so a request
    // with neither returns the whole history.
    const std::optional<std::int64_t> to = millisParameter(request, "to_when", nowMillis());
    if (!to) {
      return http::WritePlainTextError(response, 400, "to_when must be unix milliseconds >= 0");
    }
    // Equal bounds are allowed. BETWEEN includes both ends, so from=to=1000 returns the rows
    // stamped exactly 1000.
    if (*to < *from)
      return http::WritePlainTextError(response, 400, "to_when must be >= from_when");

    const std::vector<std::string>& grouping = time_bound->GroupingColumns();
    // The first grouping column holds the ticker that the WHERE clause matches.
    if (grouping.empty()) {
      return http::WritePlainTextError(response, 500,
                                       "chronological source has no grouping column");
    }
    const std::string timestamp = time_bound->TimestampColumn();
    const std::string sql =
        fmt::format("SELECT {} FROM {} WHERE {} = ? AND {} BETWEEN ? AND ? ORDER BY {} ASC",
                    joined(time_bound->ColumnNames()), time_bound->TableName(), grouping.front(),
                    timestamp, timestamp, timestamp);
    // Bound in placeholder order: ticker, from, to.
    const exporter::BindArg args[] = {std::move(path->ticker), *from, *to};

    const bool csv = *format == ExportFormat::kCsv;
    response.SetHeader("Content-Type", contentType(*format));
    // The log prefix names the format, so stream errors in the log tell CSV from JSON.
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

http::Handler CoverageHandler(const EndpointDeps& deps) {
  return [deps](const http::Request& request, http::ResponseWriter& response,
                const base::ContextPtr& ctx) {
    // Uses the same lookup pattern as the standard endpoint, under "/coverage/".
    const std::optional<std::string_view> source_id = tail(request.path, "/coverage/");
    if (!source_id) return http::WritePlainTextError(response, 404, kNotFound);
    const std::string id(*source_id);
    const storage::FetcherPersistable* row_kind = registeredRowKind(deps, id, response);
    if (row_kind == nullptr) return;

    const std::optional<ExportFormat> format = formatParameter(request, ExportFormat::kJson);
    if (!format) return http::WritePlainTextError(response, 400, kBadFormat);
    std::int64_t max_gaps = kDefaultCoverageGaps;
    if (const std::string text = request.QueryValue("gaps").value_or(""); !text.empty()) {
      const std::optional<std::int64_t> parsed = parseDecimalInt64(text);
      // gaps runs from 0 to 100; 0 gives the series counts without holes.
      if (!parsed || *parsed < 0 || *parsed > kMostCoverageGaps) {
        return http::WritePlainTextError(
            response, 400,
            fmt::format("gaps must be a whole number from 0 to {}", kMostCoverageGaps));
      }
      max_gaps = *parsed;
    }
    std::optional<std::string> ticker = request.QueryValue("ticker");
    // An empty ticker means every series.
    if (ticker && ticker->empty()) ticker.reset();

    // A query_timeout of zero or less leaves the request's own context unchanged.
    const base::ContextPtr read_ctx =
        deps.query_timeout.count() > 0 ? base::Context::WithTimeout(ctx, deps.query_timeout) : ctx;
    // The report reads the tables on a connection of its own.
    base::Result<std::string> body = base::Error("no connection");
    // Uses PostgreSQL when deps.pg is set, else a read-only SQLite connection on deps.db_path that
    // waits up to kReadBusyTimeoutMs for a busy database. The lease or connection lives until the
    // end of its block.
    if (deps.pg != nullptr) {
      base::Result<storage::PgLease> lease = deps.pg->Acquire(*read_ctx);
      // A failure to acquire a lease or open the connection goes through the same status mapping
      // as a failed read.
      if (!lease.ok()) return writeCoverageFailure(lease.error(), deps, response);
      storage::PgCoverageSource source(*lease);
      body = coverageBody(deps, id, *row_kind, *format, max_gaps, std::move(ticker), source,
                          *read_ctx);
    } else {
      base::Result<std::unique_ptr<storage::Connection>> conn =
          storage::Connection::OpenReadOnly(deps.db_path, kReadBusyTimeoutMs);
      if (!conn.ok()) return writeCoverageFailure(conn.error(), deps, response);
      storage::SqliteCoverageSource source(**conn);
      body = coverageBody(deps, id, *row_kind, *format, max_gaps, std::move(ticker), source,
                          *read_ctx);
    }
    // The body is complete before the first header is set, so any failure still gets its proper
    // status.
    if (!body.ok()) return writeCoverageFailure(body.error(), deps, response);
    response.SetHeader("Content-Type", contentType(*format));
    // Writes the whole body at once; a failed write ends in Abort.
    if (!response.Write(*body).ok()) response.Abort();
  };
}

}  // namespace qv::endpoints
