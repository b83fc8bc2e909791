#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "export/bind_arg.h"
#include "export/byte_writer.h"

namespace qv::exporter {

// Bytes handed to the writer per Write call.
inline constexpr size_t kStreamChunkBytes = size_t{256} << 10;

// Runs `sql` with `args` bound to its parameters in order on the database file at `db_path`
// (read-only, through the export library) and writes the complete CSV text, with a header line
// when `header` is set, to `out` in chunks of at most 256 KiB, then flushes it.
// Errors: an argument that can't be bound ("uint64 overflow: N", "unsupported bind type T"; the
// library is not called), "qv_sqlite_csv_all rc=N" for a library failure (nothing written), or
// the writer's first Write or Flush error (a partial body may have been written).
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
// library polls the context every few thousand SQLite instructions and stops the query, nothing
// is written, and the error wraps the context's error (Canceled() or DeadlineExceeded()), so
// IsCancellation() holds: "qv_sqlite_csv_all_ex rc=-30 err=query cancelled: context canceled".
// Library failures name qv_sqlite_csv_all_ex / qv_sqlite_json_all_ex and carry the library's
// description in both formats. `ctx` must outlive the call.
base::Result<void> StreamCSVSingle(const base::Context& ctx, ByteWriter& out,
                                   const std::string& db_path, std::string_view sql, bool header,
                                   std::span<const BindArg> args);
base::Result<void> StreamJSONSingle(const base::Context& ctx, ByteWriter& out,
                                    const std::string& db_path, std::string_view sql,
                                    std::span<const BindArg> args);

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
