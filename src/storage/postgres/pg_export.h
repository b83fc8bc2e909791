#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "export/byte_writer.h"
#include "storage/postgres/pg_connection_pool.h"
#include "storage/sqlite/value.h"

namespace qv::storage {

// How the rows travel from the server. kAuto takes the fastest the statement allows: a COPY of
// the query in binary format when every column's type is one the renderer decodes, a COPY in
// text format otherwise, and the statement itself in single-row mode when COPY can't wrap it
// (EXPLAIN, SHOW). The others force one way (tests and benchmarks compare them); kCopyBinary
// fails on a type the renderer does not decode.
enum class PgReadMethod { kAuto, kCopyBinary, kCopyText, kSingleRow };

struct PgExportRequest {
  enum class Format { kJson, kCsv };
  Format format = Format::kJson;
  bool header = true;  // CSV: a first line of column names
  // One statement returning rows; parameters as $1, $2, ... Trailing semicolons are ignored.
  std::string_view sql;
  // One per parameter, in order. They are written into the statement as literals (quoted by
  // libpq), since a COPY takes no parameters: texts stay untyped like a quoted constant, the
  // numbers are typed bigint and double precision.
  std::span<const SqlValue> params;
  // The server stops a statement of the export running longer (0: no limit).
  std::chrono::milliseconds statement_timeout{0};
  PgReadMethod method = PgReadMethod::kAuto;
};

// Why an export failed, for a caller that answers each case differently.
enum class PgExportFailure {
  kNone,
  // The statement was refused or failed on its own account: syntax, unknown names, permissions,
  // writing in the read-only transaction, errors evaluating it (division by zero, bad casts).
  kRefusedSql,
  // The statement names a table that does not exist (SQLSTATE 42P01); also refused SQL.
  kMissingTable,
  kTimeout,   // the context's deadline or the statement timeout passed; the error says so
  kCanceled,  // the context was cancelled; the error wraps its error
  kWrite,     // the writer failed; the error is its error
  kOther,     // the connection or the server failed
};

struct PgExportReport {
  PgExportFailure failure = PgExportFailure::kNone;
  std::string sqlstate;        // the server's error code ("42703"), empty without one
  std::string server_message;  // the server's primary message ("column \"x\" does not exist")
  std::size_t bytes_written = 0;
  PgReadMethod method = PgReadMethod::kAuto;  // the method used, once chosen
  // The connection failed at the first command: the server had closed it while it was idle in
  // the pool (a restart, an idle timeout). Nothing ran; the export may be tried again on a fresh
  // connection.
  bool stale_connection = false;
};

// Runs `request.sql` on the leased connection in a read-only transaction and writes its rows to
// `out` as the export library renders SQLite's rows (see PgRowRenderer), in chunks of at most
// 256 KiB, then flushes it once. Memory stays the same however large the result.
//
// The statement is described first (which checks that it is exactly one statement returning
// rows), then run. When `ctx` ends, the server is asked to cancel the statement and the export
// fails with an error wrapping the context's (IsCancellation() holds); a deadline, the context's
// or the statement timeout, is an error with base::ErrorCode::kDeadlineExceeded in its chain.
// A failure after the first Write leaves an incomplete output behind.
//
// The transaction is rolled back at the end, which also undoes any setting the statement
// changed. The lease is discarded when the connection's state is unknown afterwards (a cancel
// request was sent, the stream was left unread, the connection failed). `report`, when given,
// is filled on every return. `ctx` and `lease` must outlive the call.
base::Result<void> StreamPgExport(const base::Context& ctx, PgLease& lease,
                                  const PgExportRequest& request, exporter::ByteWriter& out,
                                  PgExportReport* report = nullptr);

}  // namespace qv::storage
