#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "export/bind_arg.h"
#include "export/byte_writer.h"

namespace qv::exporter {

// Bytes handed to the writer per Write call, at most: the export library's chunk.
inline constexpr size_t kStreamChunkBytes = size_t{256} << 10;

// What the export library did in one call, for a caller that must tell a failure before the
// first byte (the answer can still be an error) from one after it (the output is cut off).
struct StreamReport {
  // QV_OK, or the library's result code when the library failed.
  int library_code = 0;
  // The library's description ("prepare error: no such table: t"), or "".
  std::string library_error;
  // Bytes handed to the writer.
  size_t bytes_written = 0;
};

// Runs `sql` with `args` bound to its parameters in order on the database file at `db_path`
// (read-only, through the export library) and writes the CSV text, with a header line when
// `header` is set, to `out` as it is rendered, in chunks of at most kStreamChunkBytes, then
// flushes it once. Memory stays the same however large the result.
// Errors: an argument that can't be bound ("uint64 overflow: N", "unsupported bind type T"; the
// library is not called), "qv_sqlite_csv_all rc=N" for a library failure, or the writer's first
// Write or Flush error, which stops the query. A failure after the first Write leaves an
// incomplete body behind: a query that fails part-way, or the writer's failure.
// Self-contained: any number of calls may run at once.
base::Result<void> StreamCSVSingle(ByteWriter& out, const std::string& db_path,
                                   std::string_view sql, bool header,
                                   std::span<const BindArg> args);

// As StreamCSVSingle, rendering one JSON array of row objects. A library failure is
// "qv_sqlite_json_all rc=N sql=\"...\" binds=N err=TEXT", the SQL quoted with backslash escapes
// and TEXT the library's description ("prepare error: ..."), empty when it gave none.
base::Result<void> StreamJSONSingle(ByteWriter& out, const std::string& db_path,
                                    std::string_view sql, std::span<const BindArg> args);

// As the two above, ended when `ctx` ends (a disconnect, shutdown) or its deadline passes: the
// library polls the context every few thousand SQLite instructions and stops the query, and the
// error wraps the context's error (Canceled() or DeadlineExceeded()), so IsCancellation() holds:
// "qv_sqlite_csv_stream rc=-30 err=query cancelled: context canceled". Library failures name
// qv_sqlite_csv_stream / qv_sqlite_json_stream and carry the library's description in both
// formats. `report`, when given, is filled on every return; a failure with
// report->bytes_written of 0 has written nothing. `ctx` must outlive the call. A
// `memory_limit_bytes` other than 0 ends the query once the process's SQLite memory passes it
// (library code QV_ERR_MEMORY_LIMIT).
base::Result<void> StreamCSVSingle(const base::Context& ctx, ByteWriter& out,
                                   const std::string& db_path, std::string_view sql, bool header,
                                   std::span<const BindArg> args, StreamReport* report = nullptr,
                                   std::int64_t memory_limit_bytes = 0);
base::Result<void> StreamJSONSingle(const base::Context& ctx, ByteWriter& out,
                                    const std::string& db_path, std::string_view sql,
                                    std::span<const BindArg> args, StreamReport* report = nullptr,
                                    std::int64_t memory_limit_bytes = 0);

// The same with the arguments listed at the call: StreamCSVSingle(out, path, sql, true, "AAPL",
// from, to).
template <class... Args>
requires(std::constructible_from<BindArg, Args&&>&&...) base::Result<void> StreamCSVSingle(
    ByteWriter& out, const std::string& db_path, std::string_view sql, bool header,
    Args&&... args) {
  const std::array<BindArg, sizeof...(Args)> list{BindArg(std::forward<Args>(args))...};
  return StreamCSVSingle(out, db_path, sql, header, std::span<const BindArg>(list));
}

template <class... Args>
requires(std::constructible_from<BindArg, Args&&>&&...) base::Result<void> StreamJSONSingle(
    ByteWriter& out, const std::string& db_path, std::string_view sql, Args&&... args) {
  const std::array<BindArg, sizeof...(Args)> list{BindArg(std::forward<Args>(args))...};
  return StreamJSONSingle(out, db_path, sql, std::span<const BindArg>(list));
}

template <class... Args>
requires(std::constructible_from<BindArg, Args&&>&&...) base::Result<void> StreamCSVSingle(
    const base::Context& ctx, ByteWriter& out, const std::string& db_path, std::string_view sql,
    bool header, Args&&... args) {
  const std::array<BindArg, sizeof...(Args)> list{BindArg(std::forward<Args>(args))...};
  return StreamCSVSingle(ctx, out, db_path, sql, header, std::span<const BindArg>(list));
}

template <class... Args>
requires(std::constructible_from<BindArg, Args&&>&&...) base::Result<void> StreamJSONSingle(
    const base::Context& ctx, ByteWriter& out, const std::string& db_path, std::string_view sql,
    Args&&... args) {
  const std::array<BindArg, sizeof...(Args)> list{BindArg(std::forward<Args>(args))...};
  return StreamJSONSingle(ctx, out, db_path, sql, std::span<const BindArg>(list));
}

}  // namespace qv::exporter
