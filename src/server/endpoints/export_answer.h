#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "export/bind_arg.h"
#include "log/logger.h"
#include "server/endpoints/endpoint_deps.h"
#include "server/http/response_writer.h"

namespace qv::storage {
class Persistable;
}

namespace qv::endpoints {

enum class ExportFormat { kJson, kCsv };

// One export of an endpoint and how its failures are answered and logged.
struct ExportCall {
  ExportFormat format = ExportFormat::kJson;
  std::string_view sql;
  std::span<const exporter::BindArg> args;
  // A failure is logged as "<log_prefix><error>" at `log_level`, unless it is only the client
  // going away or the service stopping, which is logged at debug.
  std::string_view log_prefix;
  log::Level log_level = log::kError;
  // Set on the SQL endpoint: SQL that the database refuses (prepare, bind, a failing step)
  // answers 400 with the database's message.
  bool refused_sql_is_bad_request = false;
  // Set on the data endpoints: when this row kind's table does not exist yet (its fetcher has
  // not run), the answer is an empty result: "[]" or the CSV header line of its columns.
  const storage::Persistable* row_kind = nullptr;
};

// Runs the export into `response` (whose Content-Type the caller has set) with a header line for
// CSV on the database of `deps` (PostgreSQL when deps.pg is set, else the SQLite file), bounded
// by `ctx` and by the query limits of `deps` (time, and memory on SQLite). The result is
// streamed: it goes out whole when small, else in chunks as it is rendered; both databases give
// the same bytes for the same rows. A failure before the first byte left the process answers a
// plain-text error (503 when `ctx` was cancelled, 504 "query time limit of N s exceeded", on
// SQLite 400 "query needs more than the N MiB of memory queries may use
// (QUORVANE_QUERY_MEMORY_MB)", 400 with the database's message or the empty result as `call`
// says, else 500 with the error's text); a failure after it cuts the response off.
void StreamExportAnswer(const ExportCall& call, const EndpointDeps& deps,
                        const base::ContextPtr& ctx, http::ResponseWriter& response);

// One CSV field, quoted as the export library quotes it: in double quotes, inner ones doubled,
// when it holds a comma, a quote or a line break; as it is otherwise.
std::string CsvField(std::string_view text);

}  // namespace qv::endpoints
