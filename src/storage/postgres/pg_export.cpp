#include "storage/postgres/pg_export.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <cmath>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "base/error.h"
#include "export/stream_sink.h"
#include "export/utf8.h"
#include "storage/postgres/pg_copy_data.h"
#include "storage/postgres/pg_query_wait.h"
#include "storage/postgres/pg_row_renderer.h"
#include "storage/postgres/pg_sql_text.h"

namespace qv::storage {
namespace {

namespace ex = exporter::detail;

struct ResultClear {
  void operator()(PGresult* result) const { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultClear>;

struct CopyBufferFree {
  void operator()(char* buffer) const { PQfreemem(buffer); }
};

// SQLSTATE classes of errors that the statement itself causes: feature not supported (0A),
// cardinality violation (21), data exception (22), invalid transaction state (25, which holds
// writing in a read-only transaction), SQL routine and external routine exceptions (2F, 38,
// 39), invalid schema name (3F), syntax error or access rule violation (42, which holds unknown
// tables and columns and missing permissions), WITH CHECK OPTION violation (44), program limit
// exceeded (54) and errors a PL/pgSQL function raises (P0).
bool isRefusedSqlState(std::string_view sqlstate) {
  static constexpr std::string_view kClasses[] = {"0A", "21", "22", "25", "2F", "38",
                                                  "39", "3F", "42", "44", "54", "P0"};
  if (sqlstate.size() != 5) return false;
  for (std::string_view prefix : kClasses) {
    if (sqlstate.starts_with(prefix)) return true;
  }
  return false;
}

std::string withoutTrailingBreaks(const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The rendered bytes as the writer's input; remembers the writer's first failure.
struct WriterTarget {
  exporter::ByteWriter* out;
  std::optional<base::Error> failure;
};

int writeToTarget(void* user, const unsigned char* data, size_t size) {
  auto* target = static_cast<WriterTarget*>(user);
  base::Result<void> written =
      target->out->Write(std::string_view(reinterpret_cast<const char*>(data), size));
  if (written.ok()) return 0;
  target->failure = std::move(written).error();
  return 1;
}

// One export on one connection: the transaction, the description of the statement, the rows.
class Export {
 public:
  Export(const base::Context& ctx, PgLease& lease, const PgExportRequest& request,
         exporter::ByteWriter& out, PgExportReport& report)
      : ctx_(ctx),
        lease_(lease),
        conn_(lease->handle()),
        request_(request),
        report_(report),
        wait_(ctx, *lease),
        target_{&out, std::nullopt} {}

  base::Result<void> Run() {
    base::Result<void> result = run();
    endTransaction();
    return result;
  }

 private:
  base::Result<void> run();
  base::Result<std::string> statementText();
  base::Result<std::vector<PgColumn>> describe(const std::string& sql);
  PgReadMethod chooseMethod(const std::string& sql, const std::vector<PgColumn>& columns) const;
  base::Result<void> render(PgReadMethod method, const std::string& sql,
                            std::vector<PgColumn> columns);
  base::Result<void> copyRows(PgReadMethod method, const std::string& sql, PgRowRenderer& renderer);
  base::Result<void> singleRows(bool binary, PgRowRenderer& renderer);
  void endTransaction();

  // Runs `sql` (one or more statements separated by semicolons) to its end.
  base::Result<void> command(const std::string& sql, std::string_view step);
  // Waits for the server's next data; a failure is classified in the report.
  base::Result<void> waitForInput();
  // The next result of the command in progress; null when it has no more.
  base::Result<ResultPtr> nextResult();
  // Reads the results left, so that the connection takes the next command.
  base::Result<void> drain();

  // The error of a failed statement, classified in the report.
  base::Error serverFailure(const PGresult* result, std::string_view step);
  base::Error contextFailure();
  base::Error connectionFailure(std::string_view step);
  base::Error refused(std::string message);
  // Also stops the statement: the rows left are not read.
  base::Error failedMidway(base::Error error, PgExportFailure failure);

  const base::Context& ctx_;
  PgLease& lease_;
  PGconn* const conn_;
  const PgExportRequest& request_;
  PgExportReport& report_;
  PgQueryWait wait_;
  WriterTarget target_;
};

base::Error Export::contextFailure() {
  const base::Error cause = ctx_.Err().value_or(base::Canceled());
  report_.failure = cause.Is(base::ErrorCode::kDeadlineExceeded) ? PgExportFailure::kTimeout
                                                                 : PgExportFailure::kCanceled;
  return base::Error("PostgreSQL export: " + cause.Message(), cause);
}

base::Error Export::connectionFailure(std::string_view step) {
  report_.failure = PgExportFailure::kOther;
  lease_.Discard();
  return base::Errorf("PostgreSQL {}: {}", step, withoutTrailingBreaks(PQerrorMessage(conn_)));
}

base::Error Export::refused(std::string message) {
  report_.failure = PgExportFailure::kRefusedSql;
  report_.server_message = message;
  return base::Error(std::move(message));
}

base::Error Export::serverFailure(const PGresult* result, std::string_view step) {
  const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  report_.sqlstate = sqlstate != nullptr ? sqlstate : "";
  report_.server_message =
      primary != nullptr ? primary : withoutTrailingBreaks(PQresultErrorMessage(result));
  if (report_.server_message.empty()) report_.server_message = PQresStatus(PQresultStatus(result));
  // "query_canceled": our own cancel request when the context ended, else the statement timeout
  // (or someone else's cancel, which is no different to the caller).
  if (report_.sqlstate == "57014") {
    if (wait_.CancelSent() && ctx_.Done()) return contextFailure();
    report_.failure = PgExportFailure::kTimeout;
    return base::Error(fmt::format("PostgreSQL {}: {}", step, report_.server_message),
                       base::DeadlineExceeded());
  }
  if (report_.sqlstate == "42P01") {
    report_.failure = PgExportFailure::kMissingTable;
  } else if (isRefusedSqlState(report_.sqlstate)) {
    report_.failure = PgExportFailure::kRefusedSql;
  } else {
    report_.failure = PgExportFailure::kOther;
  }
  return base::Errorf("PostgreSQL {}: {} (SQLSTATE {})", step, report_.server_message,
                      report_.sqlstate);
}

base::Error Export::failedMidway(base::Error error, PgExportFailure failure) {
  report_.failure = failure;
  wait_.Cancel();
  lease_.Discard();
  return error;
}

base::Result<void> Export::waitForInput() {
  base::Result<void> waited = wait_.WaitForInput();
  if (waited.ok()) return waited;
  lease_.Discard();
  if (!waited.error().IsCancellation()) {
    report_.failure = PgExportFailure::kOther;
  } else if (waited.error().Is(base::ErrorCode::kDeadlineExceeded)) {
    report_.failure = PgExportFailure::kTimeout;
  } else {
    report_.failure = PgExportFailure::kCanceled;
  }
  return waited;
}

base::Result<ResultPtr> Export::nextResult() {
  while (PQisBusy(conn_) != 0) QV_RETURN_IF_ERROR(waitForInput());
  return ResultPtr(PQgetResult(conn_));
}

base::Result<void> Export::drain() {
  for (;;) {
    base::Result<ResultPtr> rest = nextResult();
    if (!rest.ok()) return std::move(rest).error();
    if (*rest == nullptr) return {};
  }
}

base::Result<void> Export::command(const std::string& sql, std::string_view step) {
  if (PQsendQuery(conn_, sql.c_str()) == 0) return connectionFailure(step);
  std::optional<base::Error> failure;
  for (;;) {
    base::Result<ResultPtr> result = nextResult();
    if (!result.ok()) return std::move(result).error();
    if (*result == nullptr) break;
    const ExecStatusType status = PQresultStatus(result->get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && !failure)
      failure = serverFailure(result->get(), step);
  }
  if (failure) return *failure;
  return {};
}

// The statement with its parameters written in as literals.
base::Result<std::string> Export::statementText() {
  std::vector<std::string> literals;
  literals.reserve(request_.params.size());
  for (const SqlValue& param : request_.params) {
    if (std::holds_alternative<std::monostate>(param)) {
      literals.emplace_back("NULL");
    } else if (const auto* integer = std::get_if<std::int64_t>(&param)) {
      literals.push_back(fmt::format("'{}'::int8", *integer));
    } else if (const auto* real = std::get_if<double>(&param)) {
      if (std::isnan(*real)) {
        literals.emplace_back("'NaN'::float8");
      } else if (std::isinf(*real)) {
        literals.emplace_back(*real > 0 ? "'Infinity'::float8" : "'-Infinity'::float8");
      } else {
        literals.push_back(fmt::format("'{}'::float8", *real));
      }
    } else {
      // As the export library binds texts: ill-formed UTF-8 repaired, not refused.
      const std::string text = ex::RepairUtf8(std::holds_alternative<std::string>(param)
                                                  ? std::string_view(std::get<std::string>(param))
                                                  : std::get<std::string_view>(param));
      std::unique_ptr<char, CopyBufferFree> quoted(
          PQescapeLiteral(conn_, text.data(), text.size()));
      if (quoted == nullptr) return connectionFailure("quote parameter");
      literals.emplace_back(quoted.get());
    }
  }
  base::Result<std::string> inlined = InlineParameters(request_.sql, literals);
  if (!inlined.ok()) return refused(inlined.error().Message());
  return WithoutTrailingSemicolons(*inlined);
}

base::Result<std::vector<PgColumn>> Export::describe(const std::string& sql) {
  if (PQsendPrepare(conn_, "", sql.c_str(), 0, nullptr) == 0) return connectionFailure("prepare");
  base::Result<ResultPtr> prepared = nextResult();
  if (!prepared.ok()) return std::move(prepared).error();
  if (*prepared == nullptr) return connectionFailure("prepare");
  if (PQresultStatus(prepared->get()) != PGRES_COMMAND_OK) {
    base::Error failure = serverFailure(prepared->get(), "prepare");
    QV_RETURN_IF_ERROR(drain());
    return failure;
  }
  QV_RETURN_IF_ERROR(drain());

  if (PQsendDescribePrepared(conn_, "") == 0) return connectionFailure("describe");
  base::Result<ResultPtr> described = nextResult();
  if (!described.ok()) return std::move(described).error();
  if (*described == nullptr) return connectionFailure("describe");
  const PGresult* description = described->get();
  if (PQresultStatus(description) != PGRES_COMMAND_OK) {
    base::Error failure = serverFailure(description, "describe");
    QV_RETURN_IF_ERROR(drain());
    return failure;
  }
  std::vector<PgColumn> columns(static_cast<std::size_t>(PQnfields(description)));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const int index = static_cast<int>(i);
    columns[i].name = PQfname(description, index);
    columns[i].type_oid = PQftype(description, index);
    columns[i].kind = ValueKindOf(columns[i].type_oid);
  }
  QV_RETURN_IF_ERROR(drain());
  if (columns.empty()) return refused("the statement returns no rows");
  return columns;
}

PgReadMethod Export::chooseMethod(const std::string& sql,
                                  const std::vector<PgColumn>& columns) const {
  if (request_.method != PgReadMethod::kAuto) return request_.method;
  // What "COPY (query) TO" accepts: a SELECT, VALUES, TABLE or WITH query.
  const std::string keyword = LeadingKeyword(sql);
  if (keyword != "select" && keyword != "with" && keyword != "values" && keyword != "table")
    return PgReadMethod::kSingleRow;
  for (const PgColumn& column : columns) {
    if (!DecodesBinary(column.kind)) return PgReadMethod::kCopyText;
  }
  return PgReadMethod::kCopyBinary;
}

base::Result<void> Export::copyRows(PgReadMethod method, const std::string& sql,
                                    PgRowRenderer& renderer) {
  const bool binary = method == PgReadMethod::kCopyBinary;
  // The line breaks keep a trailing line comment from swallowing the closing parenthesis.
  const std::string copy_sql =
      fmt::format("COPY (\n{}\n) TO STDOUT{}", sql, binary ? " (FORMAT binary)" : "");
  if (PQsendQuery(conn_, copy_sql.c_str()) == 0) return connectionFailure("COPY");
  base::Result<ResultPtr> started = nextResult();
  if (!started.ok()) return std::move(started).error();
  if (*started == nullptr) return connectionFailure("COPY");
  if (PQresultStatus(started->get()) != PGRES_COPY_OUT) {
    base::Error failure = serverFailure(started->get(), "COPY");
    QV_RETURN_IF_ERROR(drain());
    return failure;
  }

  PgBinaryCopyReader binary_reader(renderer.Columns());
  PgTextCopyReader text_reader(renderer.Columns());
  renderer.Begin();
  for (;;) {
    char* raw = nullptr;
    const int size = PQgetCopyData(conn_, &raw, /*async=*/1);
    if (size == 0) {
      QV_RETURN_IF_ERROR(waitForInput());
      continue;
    }
    if (size < 0) break;  // -1: the rows ended; -2: failed (the result below says why)
    const std::unique_ptr<char, CopyBufferFree> owned(raw);
    std::string_view message(raw, static_cast<std::size_t>(size));
    if (binary) {
      for (;;) {
        base::Result<PgBinaryCopyReader::Step> step = binary_reader.Next(message);
        if (!step.ok()) return failedMidway(std::move(step).error(), PgExportFailure::kOther);
        if (*step != PgBinaryCopyReader::Step::kRow) break;
        base::Result<void> rendered = renderer.Row(binary_reader.Fields());
        if (!rendered.ok()) return failedMidway(rendered.error(), PgExportFailure::kOther);
      }
    } else {
      base::Result<void> read = text_reader.Read(message);
      if (!read.ok()) return failedMidway(read.error(), PgExportFailure::kOther);
      base::Result<void> rendered = renderer.Row(text_reader.Fields());
      if (!rendered.ok()) return failedMidway(rendered.error(), PgExportFailure::kOther);
    }
    wait_.CheckContext();
  }
  base::Result<ResultPtr> finished = nextResult();
  if (!finished.ok()) return std::move(finished).error();
  if (*finished == nullptr) return connectionFailure("COPY");
  std::optional<base::Error> failure;
  if (PQresultStatus(finished->get()) != PGRES_COMMAND_OK)
    failure = serverFailure(finished->get(), "COPY");
  QV_RETURN_IF_ERROR(drain());
  if (failure) return *failure;
  renderer.End();
  return {};
}

base::Result<void> Export::singleRows(bool binary, PgRowRenderer& renderer) {
  // The statement prepared by describe(), run without parameters.
  if (PQsendQueryPrepared(conn_, "", 0, nullptr, nullptr, nullptr, binary ? 1 : 0) == 0)
    return connectionFailure("query");
  if (PQsetSingleRowMode(conn_) == 0) return connectionFailure("query");
  std::vector<PgField> fields(renderer.Columns());
  std::optional<base::Error> failure;
  renderer.Begin();
  for (;;) {
    base::Result<ResultPtr> result = nextResult();
    if (!result.ok()) return std::move(result).error();
    if (*result == nullptr) break;
    const PGresult* row = result->get();
    const ExecStatusType status = PQresultStatus(row);
    if (status == PGRES_TUPLES_OK || failure) continue;  // the end of the rows, or of a failure
    if (status != PGRES_SINGLE_TUPLE) {
      failure = serverFailure(row, "query");
      continue;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const int column = static_cast<int>(i);
      fields[i].data = PQgetvalue(row, 0, column);
      fields[i].size = PQgetisnull(row, 0, column) != 0 ? -1 : PQgetlength(row, 0, column);
    }
    base::Result<void> rendered = renderer.Row(fields);
    if (!rendered.ok()) return failedMidway(rendered.error(), PgExportFailure::kOther);
    wait_.CheckContext();
  }
  if (failure) return *failure;
  renderer.End();
  return {};
}

base::Result<void> Export::render(PgReadMethod method, const std::string& sql,
                                  std::vector<PgColumn> columns) {
  bool binary = true;
  for (const PgColumn& column : columns) {
    if (!DecodesBinary(column.kind)) binary = false;
  }
  if (method == PgReadMethod::kCopyBinary && !binary) {
    report_.failure = PgExportFailure::kOther;
    return base::Error("PostgreSQL export: a column's type has no binary decoder");
  }
  const auto format = request_.format == PgExportRequest::Format::kJson
                          ? PgRowRenderer::Format::kJson
                          : PgRowRenderer::Format::kCsv;
  ex::StreamSink sink(writeToTarget, &target_, &report_.bytes_written);
  const bool single_row = method == PgReadMethod::kSingleRow;
  // Single-row mode asks for binary values whenever the renderer decodes every column's.
  const bool binary_values = method == PgReadMethod::kCopyBinary || (single_row && binary);
  PgRowRenderer renderer(format, request_.header, std::move(columns), binary_values, sink);
  base::Result<void> rendered =
      single_row ? singleRows(binary, renderer) : copyRows(method, sql, renderer);
  if (!rendered.ok()) return rendered;
  sink.Finish();
  return {};
}

base::Result<void> Export::run() {
  if (ctx_.Done()) return contextFailure();
  // Settings for this transaction only: the server's limit, and the text forms the renderer
  // reads (UTF-8, bytea in hex, floating-point numbers in their shortest exact form). A statement
  // from outside never runs with a superuser's rights (reading the server's files, signalling
  // other sessions): on a superuser's connection it runs as pg_read_all_data, which may read
  // every table and nothing more.
  base::Result<void> begun =
      command(fmt::format("BEGIN READ ONLY; SET LOCAL statement_timeout = {}; "
                          "SET LOCAL client_encoding = 'UTF8'; SET LOCAL bytea_output = 'hex'; "
                          "SET LOCAL extra_float_digits = 1; "
                          "SELECT set_config('role', 'pg_read_all_data', true) FROM pg_roles "
                          "WHERE rolname = current_user AND rolsuper",
                          request_.statement_timeout.count()),
              "begin");
  if (!begun.ok()) {
    report_.stale_connection = PQstatus(conn_) != CONNECTION_OK;
    return begun;
  }
  base::Result<std::string> sql = statementText();
  if (!sql.ok()) return std::move(sql).error();
  base::Result<std::vector<PgColumn>> columns = describe(*sql);
  if (!columns.ok()) return std::move(columns).error();
  report_.method = chooseMethod(*sql, *columns);
  try {
    return render(report_.method, *sql, std::move(columns).value());
  } catch (const ex::WriteStopped&) {
    return failedMidway(std::move(*target_.failure), PgExportFailure::kWrite);
  } catch (const std::bad_alloc&) {
    return failedMidway(base::Error("PostgreSQL export: out of memory"), PgExportFailure::kOther);
  }
}

void Export::endTransaction() {
  const PGTransactionStatusType state = PQtransactionStatus(conn_);
  // A statement still running, or rows left unread: the server is told to stop.
  if (state == PQTRANS_ACTIVE) wait_.Cancel();
  // A cancel request may still land on a later statement, and a context that ended would cut a
  // rollback short: closing the connection rolls the transaction back as well.
  if (wait_.CancelSent() || ctx_.Done() || PQstatus(conn_) != CONNECTION_OK ||
      state == PQTRANS_ACTIVE || state == PQTRANS_UNKNOWN) {
    lease_.Discard();
    return;
  }
  if (state == PQTRANS_IDLE) return;
  // Rolled back rather than committed: any setting the statement changed goes with it. Session
  // advisory locks outlive a rollback, so those it took are let go too.
  const PgExportReport kept = report_;
  if (!command("ROLLBACK; SELECT pg_advisory_unlock_all()", "rollback").ok()) lease_.Discard();
  report_ = kept;
}

}  // namespace

base::Result<void> StreamPgExport(const base::Context& ctx, PgLease& lease,
                                  const PgExportRequest& request, exporter::ByteWriter& out,
                                  PgExportReport* report) {
  PgExportReport unused;
  PgExportReport& outcome = report != nullptr ? *report : unused;
  outcome = PgExportReport{};
  Export run(ctx, lease, request, out, outcome);
  base::Result<void> result = run.Run();
  if (!result.ok()) return result;
  base::Result<void> flushed = out.Flush();
  if (!flushed.ok()) outcome.failure = PgExportFailure::kWrite;
  return flushed;
}

}  // namespace qv::storage
