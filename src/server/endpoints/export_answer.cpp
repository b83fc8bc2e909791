/*
 * Streams one export into an HTTP response and turns a failed export into the fitting answer.
 * StreamExportAnswer bounds the caller's context by the query time limit and wraps the response in
 * ResponseByteWriter, which records failed client writes. It then runs the export on PostgreSQL or
 * on the SQLite file, and the SQLite runner sorts the export library's error code into an
 * ExportFailure. If the call's own table does not exist yet, the answer is the empty result. Any
 * other failure goes to answerFailure, which either cuts the connection off or writes a plain-text
 * status. CsvField quotes the columns of the empty CSV header.
 */
#include "server/endpoints/export_answer.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/error.h"
#include "export/byte_writer.h"
#include "export/export_bridge.h"
#include "export/qv_export.h"
#include "server/endpoints/export_failure.h"
#include "server/endpoints/pg_export_call.h"
#include "server/http/plain_text.h"
#include "storage/persistable.h"

namespace qv::endpoints {
namespace {

// The response body as the export bridge's output. Remembers whether the client failed a write,
// so that failure is told apart from the query's own.
class ResponseByteWriter final : public exporter::ByteWriter {
 public:
  explicit ResponseByteWriter(http::ResponseWriter& response) : response_(response) {}

  base::Result<void> Write(std::string_view bytes) override { return note(response_.Write(bytes)); }
  base::Result<void> Flush() override { return note(response_.Flush()); }

  bool ClientFailed() const { return client_failed_; }

 private:
  // Once any write or flush has failed, client_failed_ stays true, so a later success cannot hide
  // the earlier failure; answerFailure reads it to tell a departed client from a failed query.
  base::Result<void> note(base::Result<void> result) {
    client_failed_ = client_failed_ || !result.ok();
    return result;
  }

  http::ResponseWriter& response_;
  bool client_failed_ = false;
};

// Any level other than error or warn logs at debug.
void logAt(log::Level level, std::string_view prefix, const base::Error& error) {
  switch (level) {
    case log::kError:
      log::Errf("{}{}", prefix, error.Message());
      break;
    case log::kWarn:
      log::Warnf("{}{}", prefix, error.Message());
      break;
    default:
      log::Debugf("{}{}", prefix, error.Message());
      break;
  }
}

// The database's own message: the library's description without the prefix that names the
// step ("prepare error: no such table: t" gives "no such table: t").
std::string_view databaseMessage(std::string_view description) {
  // Only the first matching prefix is removed; a description with neither prefix is returned
  // unchanged.
  for (std::string_view prefix :
       {std::string_view("prepare error: "), std::string_view("query error: ")}) {
    if (description.starts_with(prefix)) return description.substr(prefix.size());
  }
  return description;
}

// These library codes count as the database refusing the SQL: prepare, bind, a failing step, or a
// mismatched bind count.
bool isRefusedSql(int library_code) {
  return library_code == QV_ERR_PREPARE || library_code == QV_ERR_BIND ||
         library_code == QV_ERR_STEP || library_code == QV_ERR_BIND_COUNT;
}

// Runs the export of `call` through the export library on the SQLite file of `deps`.
base::Result<void> runSqliteExport(const ExportCall& call, const EndpointDeps& deps,
                                   const base::Context& ctx, exporter::ByteWriter& out,
                                   ExportFailure* failure) {
  *failure = ExportFailure{};
  exporter::StreamReport report;
  // CSV always gets a header line (the true argument); the memory limit is passed in bytes, with 0
  // meaning no limit.
  base::Result<void> result =
      call.format == ExportFormat::kCsv
          ? exporter::StreamCSVSingle(ctx, out, deps.db_path, call.sql, true, call.args, &report,
                                      deps.query_memory_limit_bytes)
          : exporter::StreamJSONSingle(ctx, out, deps.db_path, call.sql, call.args, &report,
                                       deps.query_memory_limit_bytes);
  if (result.ok()) return result;
  // A memory-limit failure carries no database message; codes not matched here leave kind at
  // kOther.
  if (report.library_code == QV_ERR_MEMORY_LIMIT) {
    failure->kind = ExportFailure::Kind::kMemoryLimit;
  } else if (isRefusedSql(report.library_code)) {
    failure->kind = ExportFailure::Kind::kRefusedSql;
    failure->database_message = databaseMessage(report.library_error);
  }
  // The missing table is read only from prepare errors, after the step prefix was stripped:
  // "prepare error: no such table: bars" gives missing_table "bars".
  constexpr std::string_view kNoSuchTable = "no such table: ";
  if (report.library_code == QV_ERR_PREPARE &&
      failure->database_message.starts_with(kNoSuchTable)) {
    failure->missing_table = failure->database_message.substr(kNoSuchTable.size());
  }
  return result;
}

// What an export of `row_kind`'s table gives when the table has no rows.
std::string emptyResult(ExportFormat format, const storage::Persistable& row_kind) {
  // JSON gets an empty array; CSV gets only the header of the row kind's columns, each passed
  // through CsvField and ending in a newline, so columns a and b,c give a,"b,c" and a line break.
  if (format == ExportFormat::kJson) return "[]";
  std::string header;
  for (const std::string& column : row_kind.ColumnNames()) {
    if (!header.empty()) header.push_back(',');
    header += CsvField(column);
  }
  header.push_back('\n');
  return header;
}

void answerFailure(const ExportCall& call, const EndpointDeps& deps, const base::Error& error,
                   const ExportFailure& failure, const ResponseByteWriter& out,
                   http::ResponseWriter& response) {
  // The client went away or stopped reading: there is nobody to answer.
  if (out.ClientFailed()) {
    logAt(log::kDebug, call.log_prefix, error);
    response.Abort();
    return;
  }
  // The deadline is checked first so that a timeout is never also treated as a stop; only other
  // cancellations log at debug.
  const bool timed_out = error.Is(base::ErrorCode::kDeadlineExceeded);
  const bool stopped = !timed_out && error.IsCancellation();
  logAt(stopped ? log::kDebug : call.log_level, call.log_prefix, error);
  // Once the response is committed no status can be sent any more, so the connection is cut off
  // instead.
  if (response.Committed()) {
    response.Abort();
    return;
  }
  if (timed_out) {
    http::WritePlainTextError(
        response, 504,
        fmt::format("query time limit of {} s exceeded", deps.query_timeout.count()));
    return;
  }
  if (failure.kind == ExportFailure::Kind::kMemoryLimit) {
    http::WritePlainTextError(
        response, 400,
        fmt::format("query needs more than the {} MiB of memory queries may use "
                    "(QUORVANE_QUERY_MEMORY_MB)",
                    deps.query_memory_mb));
    return;
  }
  if (stopped) {
    // A client that disconnected ends the context too; it gets nothing either way.
    http::WritePlainTextError(response, 503, "service is shutting down");
    return;
  }
  // Refused SQL becomes 400 only when the call asks for it; otherwise it falls through to 500 with
  // the full error text.
  if (call.refused_sql_is_bad_request && failure.kind == ExportFailure::Kind::kRefusedSql) {
    http::WritePlainTextError(response, 400, failure.database_message);
    return;
  }
  http::WritePlainTextError(response, 500, error.Message());
}

}  // namespace

std::string CsvField(std::string_view text) {
  // Text without a comma, quote, CR or LF is returned as is; a"b becomes "a""b".
  if (text.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(text);
  std::string field = "\"";
  for (char c : text) {
    if (c == '"') field.push_back('"');
    field.push_back(c);
  }
  field.push_back('"');
  return field;
}

void StreamExportAnswer(const ExportCall& call, const EndpointDeps& deps,
                        const base::ContextPtr& ctx, http::ResponseWriter& response) {
  // With no time limit, the caller's context is used directly.
  const base::ContextPtr query_ctx =
      deps.query_timeout.count() > 0 ? base::Context::WithTimeout(ctx, deps.query_timeout) : ctx;
  ResponseByteWriter out(response);
  ExportFailure failure;
  // Both runners reset `failure` first, so it describes only this export.
  const base::Result<void> result = deps.pg != nullptr
                                        ? RunPgExport(call, deps, *query_ctx, out, &failure)
                                        : runSqliteExport(call, deps, *query_ctx, out, &failure);
  if (result.ok()) return;

  // A fetcher's table appears with its first run; until then its data is simply empty.
  if (call.row_kind != nullptr && !response.Committed() &&
      failure.missing_table == call.row_kind->TableName()) {
    log::Debugf("{}{}", call.log_prefix, result.error().Message());
    // Anything buffered is dropped so the empty result is the whole body; if writing it fails, the
    // connection is cut off.
    response.DiscardBody();
    if (!response.Write(emptyResult(call.format, *call.row_kind)).ok()) response.Abort();
    return;
  }
  answerFailure(call, deps, result.error(), failure, out, response);
}

}  // namespace qv::endpoints
