#include "server/endpoints/pg_export_call.h"

#include <chrono>
#include <string>
#include <vector>

#include "export/qv_export.h"
#include "storage/postgres/pg_connection_pool.h"
#include "storage/postgres/pg_export.h"
#include "storage/postgres/pg_sql_text.h"

namespace qv::endpoints {
namespace {

// The arguments as PostgreSQL parameters, converted as the export library binds them for
// SQLite, with the same refusals ("unsupported bind type null", "uint64 overflow: N").
base::Result<std::vector<storage::SqlValue>> pgParams(std::span<const exporter::BindArg> args) {
  std::vector<storage::SqlValue> params;
  params.reserve(args.size());
  for (const exporter::BindArg& arg : args) {
    base::Result<qv_bind> bind = arg.ToQvBind();
    if (!bind.ok()) return std::move(bind).error();
    switch (bind->kind) {
      case QV_BIND_INT64:
        params.emplace_back(std::int64_t{bind->i64_});
        break;
      case QV_BIND_DOUBLE:
        params.emplace_back(bind->f64_);
        break;
      default:
        params.emplace_back(std::string(bind->s_ptr, bind->s_len));
    }
  }
  return params;
}

// The table of a "relation \"name\" does not exist" message.
std::string missingRelation(std::string_view message) {
  constexpr std::string_view kPrefix = "relation \"";
  constexpr std::string_view kSuffix = "\" does not exist";
  if (!message.starts_with(kPrefix) || !message.ends_with(kSuffix)) return "";
  return std::string(
      message.substr(kPrefix.size(), message.size() - kPrefix.size() - kSuffix.size()));
}

}  // namespace

base::Result<void> RunPgExport(const ExportCall& call, const EndpointDeps& deps,
                               const base::Context& ctx, exporter::ByteWriter& out,
                               ExportFailure* failure) {
  *failure = ExportFailure{};
  base::Result<std::vector<storage::SqlValue>> params = pgParams(call.args);
  if (!params.ok()) return std::move(params).error();
  // Only statements that bind arguments are read for "?": in anyone else's SQL it may be one of
  // PostgreSQL's operators.
  const std::string sql =
      call.args.empty() ? std::string(call.sql) : storage::NumberPlaceholders(call.sql).sql;

  const storage::PgExportRequest request{
      .format = call.format == ExportFormat::kCsv ? storage::PgExportRequest::Format::kCsv
                                                  : storage::PgExportRequest::Format::kJson,
      .header = true,
      .sql = sql,
      .params = *params,
      .statement_timeout =
          std::chrono::duration_cast<std::chrono::milliseconds>(deps.query_timeout),
  };
  storage::PgExportReport report;
  base::Result<void> result = base::Error("no attempt");
  // A pooled connection the server closed while it was idle is replaced: every idle one may
  // have gone the same way (the server restarted), and each is dropped as it fails.
  for (int attempt = 0; attempt <= deps.pg->MaxConnections(); ++attempt) {
    base::Result<storage::PgLease> lease = deps.pg->Acquire(ctx);
    if (!lease.ok()) return std::move(lease).error();
    result = storage::StreamPgExport(ctx, *lease, request, out, &report);
    if (result.ok() || !report.stale_connection) break;
  }
  if (result.ok()) return result;
  if (report.failure == storage::PgExportFailure::kRefusedSql ||
      report.failure == storage::PgExportFailure::kMissingTable) {
    failure->kind = ExportFailure::Kind::kRefusedSql;
    failure->database_message = report.server_message;
  }
  if (report.failure == storage::PgExportFailure::kMissingTable)
    failure->missing_table = missingRelation(report.server_message);
  return result;
}

}  // namespace qv::endpoints
