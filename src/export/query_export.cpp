/*
 * Carries one export from request to outcome. runExport checks the arguments, repairs the path and
 * SQL to UTF-8, opens the database and converts the binds. It then prepares the statement, checks
 * the bind count, binds and arms the QueryWatch, and renders into either a StreamSink or a
 * MappedOutputBuffer. Each early return builds its outcome through failure. RunExport wraps all
 * this so that no exception leaves it. It also copies the counter given to the StreamSink into
 * every outcome, failed ones included.
 */
#include "export/query_export.h"

#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "export/csv_renderer.h"
#include "export/json_renderer.h"
#include "export/query_watch.h"
#include "export/read_only_connection.h"
#include "export/stream_sink.h"
#include "export/utf8.h"

namespace qv::exporter::detail {
namespace {

// 8 MiB (8 << 20 = 8,388,608 bytes) of address space mapped up front for each export that is not
// streamed.
constexpr size_t kInitialOutputCapacity = size_t{8} << 20;

// A bind value ready for SQLite; a text points at the caller's bytes unless they needed repair.
struct BoundValue {
  // Holds the caller's QV_BIND_* value; convertBinds lets only the integer, double and text kinds
  // through.
  int kind = 0;
  long long integer = 0;
  double real = 0;
  std::string_view text;
  // Owns the repaired copy that text then views. The vector is sized once, before any text is set,
  // so no value moves after its view is taken.
  std::string repaired;
};

ExportOutcome failure(int code, std::optional<std::string> error_text = std::nullopt) {
  ExportOutcome outcome;
  outcome.code = code;
  outcome.error_text = std::move(error_text);
  return outcome;
}

// A null binds pointer means no values, whatever count says. A statement with parameters then
// fails the count check in runExport. On an error return, values may be partly filled; the caller
// discards it.
int convertBinds(const qv_bind* binds, size_t count, std::vector<BoundValue>* values) {
  if (binds == nullptr) return QV_OK;
  values->resize(count);
  for (size_t i = 0; i < count; ++i) {
    const qv_bind& bind = binds[i];
    BoundValue& value = (*values)[i];
    value.kind = bind.kind;
    switch (bind.kind) {
      case QV_BIND_INT64:
        value.integer = bind.i64_;
        break;
      case QV_BIND_DOUBLE:
        value.real = bind.f64_;
        break;
      case QV_BIND_TEXT: {
        // A null text pointer is refused even when its length is 0.
        if (bind.s_ptr == nullptr) return QV_ERR_NULL_TEXT;
        const std::string_view text(bind.s_ptr, bind.s_len);
        if (IsValidUtf8(text)) {
          value.text = text;
        } else {
          value.repaired = RepairUtf8(text);
          value.text = value.repaired;
        }
        break;
      }
      default:
        return QV_ERR_BIND_KIND;
    }
  }
  return QV_OK;
}

int bindValues(sqlite3_stmt* statement, const std::vector<BoundValue>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1.
    const int index = static_cast<int>(i + 1);
    const BoundValue& value = values[i];
    int rc = SQLITE_OK;
    switch (value.kind) {
      case QV_BIND_INT64:
        rc = sqlite3_bind_int64(statement, index, value.integer);
        break;
      case QV_BIND_DOUBLE:
        rc = sqlite3_bind_double(statement, index, value.real);
        break;
      // Only text values reach this branch, because convertBinds rejects every other kind.
      default:
        // The bytes outlive the statement, so SQLite need not copy them. A non-null pointer
        // keeps an empty text a text rather than NULL.
        rc = sqlite3_bind_text64(statement, index, value.text.empty() ? "" : value.text.data(),
                                 value.text.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

std::vector<std::string> columnNames(sqlite3_stmt* statement) {
  const int count = sqlite3_column_count(statement);
  std::vector<std::string> names(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(statement, i);
    // A null name is kept as an empty string, so the vector still has one entry per column.
    if (name != nullptr) names[static_cast<size_t>(i)] = name;
  }
  return names;
}

int renderRows(const ExportRequest& request, sqlite3_stmt* statement,
               const std::vector<std::string>& names, OutputSink& sink) {
  return request.format == OutputFormat::kJson ? RenderJson(statement, names, sink)
                                               : RenderCsv(statement, request.header, names, sink);
}

// Why rendering stopped before the last row, if it did. A result cut short by a failing step
// would pass for a complete one; it is refused instead.
std::optional<ExportOutcome> renderFailure(QueryWatch& watch, int step_rc, sqlite3* db) {
  // The failing step is noted first, so that under a memory limit a SQLITE_NOMEM is reported as
  // the limit. A step stopped by the hook or the deadline is reported by the watch's reason, ahead
  // of the generic step error.
  if (step_rc != SQLITE_DONE) watch.NoteStepFailure(sqlite3_extended_errcode(db));
  if (watch.Ended()) return failure(watch.Code(), watch.Description());
  if (step_rc != SQLITE_DONE) {
    return failure(QV_ERR_STEP, std::string("query error: ") + sqlite3_errmsg(db));
  }
  return std::nullopt;
}

ExportOutcome runExport(const ExportRequest& request, size_t* handed) {
  if (request.db_path == nullptr || request.sql == nullptr) return failure(QV_ERR_NULL_ARGUMENT);
  QueryWatch watch(request.should_cancel, request.cancel_user, request.timeout_ms,
                   request.memory_limit_bytes);
  const bool json = request.format == OutputFormat::kJson;
  const std::string path = RepairUtf8(request.db_path);
  const std::string sql = RepairUtf8(request.sql);

  const Connection db = OpenReadOnly(path, &watch);
  if (db == nullptr) return failure(QV_ERR_OPEN);

  std::vector<BoundValue> values;
  if (const int rc = convertBinds(request.binds, request.bind_count, &values); rc != QV_OK) {
    return failure(rc);
  }

  std::string prepare_error;
  const Statement statement = PrepareSingleStatement(db.get(), sql, &prepare_error);
  if (statement == nullptr) return failure(QV_ERR_PREPARE, "prepare error: " + prepare_error);

  // For example, SQL with two parameters and one bind gives "SQL expects 2, got 1". JSON reports
  // this as QV_ERR_BIND_COUNT; CSV reports QV_ERR_BIND with the "query error: " prefix.
  const size_t expected = static_cast<size_t>(sqlite3_bind_parameter_count(statement.get()));
  if (values.size() != expected) {
    if (json) {
      return failure(QV_ERR_BIND_COUNT, "bind count mismatch: SQL expects " +
                                            std::to_string(expected) + ", got " +
                                            std::to_string(values.size()));
    }
    return failure(QV_ERR_BIND, "query error: bind count mismatch: SQL expects " +
                                    std::to_string(expected) + ", got " +
                                    std::to_string(values.size()));
  }

  const std::vector<std::string> names = columnNames(statement.get());
  if (bindValues(statement.get(), values) != SQLITE_OK) {
    return failure(QV_ERR_BIND, std::string("query error: ") + sqlite3_errmsg(db.get()));
  }

  // Start fails when the hook or deadline already fires before the first step; nothing is rendered
  // then.
  if (!watch.Start(db.get())) return failure(watch.Code(), watch.Description());
  if (request.write != nullptr) {
    StreamSink sink(request.write, request.write_user, handed);
    const int step_rc = renderRows(request, statement.get(), names, sink);
    if (std::optional<ExportOutcome> failed = renderFailure(watch, step_rc, db.get())) {
      return std::move(*failed);
    }
    // Finish is reached only when rendering completed and the watch found no reason to stop.
    sink.Finish();
    return ExportOutcome{};
  }

  MappedOutputBuffer output(kInitialOutputCapacity);
  const int step_rc = renderRows(request, statement.get(), names, output);
  if (std::optional<ExportOutcome> failed = renderFailure(watch, step_rc, db.get())) {
    return std::move(*failed);
  }
  ExportOutcome outcome;
  // Release fills output_size and empties the buffer; the buffer's destructor then has nothing
  // left to give back.
  unsigned char* block = output.Release(&outcome.output_size);
  if (block == nullptr) return failure(QV_ERR_ALLOC);
  outcome.output.reset(block);
  return outcome;
}

}  // namespace

ExportOutcome RunExport(const ExportRequest& request) {
  size_t handed = 0;
  ExportOutcome outcome;
  try {
    outcome = runExport(request, &handed);
  } catch (const WriteStopped&) {
    outcome = failure(QV_ERR_WRITE, "write callback stopped the export");
  } catch (const std::bad_alloc&) {
    outcome = failure(QV_ERR_ALLOC);
  } catch (...) {
    // Nothing else throws here but the standard library on exhausted memory (length_error and
    // the like); it must not cross the C interface either way.
    outcome = failure(QV_ERR_ALLOC);
  }
  // Set after every path, so a stream that fails midway still reports how much the callback
  // received.
  outcome.bytes_written = handed;
  return outcome;
}

}  // namespace qv::exporter::detail
