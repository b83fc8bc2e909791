#include "export/export_bridge.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "export/qv_export.h"

namespace qv::exporter {
namespace {

struct LibraryFree {
  void operator()(void* ptr) const { qv_sqlite_csv_free(ptr); }
};
using LibraryBuffer = std::unique_ptr<unsigned char, LibraryFree>;
using LibraryText = std::unique_ptr<char, LibraryFree>;

// The records point into `args`, which outlive the library call.
base::Result<std::vector<qv_bind>> toBinds(std::span<const BindArg> args) {
  std::vector<qv_bind> binds;
  binds.reserve(args.size());
  for (const BindArg& arg : args) {
    base::Result<qv_bind> bind = arg.ToQvBind();
    if (!bind.ok()) return std::move(bind).error();
    binds.push_back(*bind);
  }
  return binds;
}

base::Result<void> writeAll(ByteWriter& out, const unsigned char* data, size_t size) {
  const auto* bytes = reinterpret_cast<const char*>(data);
  for (size_t offset = 0; offset < size; offset += kStreamChunkBytes) {
    const size_t chunk = std::min(kStreamChunkBytes, size - offset);
    QV_RETURN_IF_ERROR(out.Write(std::string_view(bytes + offset, chunk)));
  }
  return out.Flush();
}

int contextEnded(void* ctx) {
  return static_cast<const base::Context*>(ctx)->Done() ? 1 : 0;
}

// Library options that end the query with `ctx`. The time left to its deadline is rounded up
// to whole milliseconds and is at least one, since 0 would mean no limit.
qv_export_options optionsFor(const base::Context& ctx) {
  qv_export_options options = QV_EXPORT_OPTIONS_INIT;
  options.should_cancel = contextEnded;
  options.user = const_cast<base::Context*>(&ctx);
  if (const std::optional<base::Context::Clock::time_point> deadline = ctx.Deadline()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Context::Clock::now());
    options.timeout_ms = std::max<long long>(left.count(), 1);
  }
  return options;
}

// A library failure: `message` names the call; a query ended by `ctx` wraps the context's error
// (or, when the library's own clock saw the deadline first, DeadlineExceeded()).
base::Error libraryFailure(std::string message, int rc, const base::Context* ctx) {
  if (ctx == nullptr || (rc != QV_ERR_CANCELLED && rc != QV_ERR_DEADLINE_EXCEEDED)) {
    return base::Error(std::move(message));
  }
  const base::Error cause = ctx->Err().value_or(
      rc == QV_ERR_DEADLINE_EXCEEDED ? base::DeadlineExceeded() : base::Canceled());
  return base::Error(message + ": " + cause.Message(), cause);
}

// One export; `ctx` null for the plain library functions.
base::Result<void> streamCsv(const base::Context* ctx, ByteWriter& out, const std::string& db_path,
                             std::string_view sql, bool header, std::span<const BindArg> args) {
  const std::string sql_text(sql);  // NUL-terminated for the library
  base::Result<std::vector<qv_bind>> binds = toBinds(args);
  if (!binds.ok()) return std::move(binds).error();
  const qv_bind* bind_data = binds->empty() ? nullptr : binds->data();

  unsigned char* raw = nullptr;
  size_t size = 0;
  if (ctx == nullptr) {
    const int rc = qv_sqlite_csv_all(db_path.c_str(), sql_text.c_str(), header ? 1 : 0, bind_data,
                                     binds->size(), &raw, &size);
    if (rc != QV_OK) return libraryFailure(fmt::format("qv_sqlite_csv_all rc={}", rc), rc, ctx);
  } else {
    const qv_export_options options = optionsFor(*ctx);
    char* raw_error = nullptr;
    const int rc =
        qv_sqlite_csv_all_ex(db_path.c_str(), sql_text.c_str(), header ? 1 : 0, bind_data,
                             binds->size(), &options, &raw, &size, &raw_error);
    const LibraryText error_text(raw_error);
    if (rc != QV_OK) {
      return libraryFailure(
          fmt::format("qv_sqlite_csv_all_ex rc={} err={}", rc, error_text ? error_text.get() : ""),
          rc, ctx);
    }
  }
  const LibraryBuffer output(raw);
  return writeAll(out, output.get(), size);
}

base::Result<void> streamJson(const base::Context* ctx, ByteWriter& out, const std::string& db_path,
                              std::string_view sql, std::span<const BindArg> args) {
  const std::string sql_text(sql);
  base::Result<std::vector<qv_bind>> binds = toBinds(args);
  if (!binds.ok()) return std::move(binds).error();
  const qv_bind* bind_data = binds->empty() ? nullptr : binds->data();

  unsigned char* raw = nullptr;
  size_t size = 0;
  char* raw_error = nullptr;
  qv_export_options options = QV_EXPORT_OPTIONS_INIT;
  if (ctx != nullptr) options = optionsFor(*ctx);
  const int rc = ctx == nullptr
                     ? qv_sqlite_json_all(db_path.c_str(), sql_text.c_str(), bind_data,
                                          binds->size(), &raw, &size, &raw_error)
                     : qv_sqlite_json_all_ex(db_path.c_str(), sql_text.c_str(), bind_data,
                                             binds->size(), &options, &raw, &size, &raw_error);
  const LibraryText error_text(raw_error);
  if (rc != QV_OK) {
    return libraryFailure(
        fmt::format("{} rc={} sql={} binds={} err={}",
                    ctx == nullptr ? "qv_sqlite_json_all" : "qv_sqlite_json_all_ex", rc,
                    base::Quote(sql), binds->size(), error_text ? error_text.get() : ""),
        rc, ctx);
  }
  const LibraryBuffer output(raw);
  return writeAll(out, output.get(), size);
}

}  // namespace

base::Result<void> StreamCSVSingle(ByteWriter& out, const std::string& db_path,
                                   std::string_view sql, bool header,
                                   std::span<const BindArg> args) {
  return streamCsv(nullptr, out, db_path, sql, header, args);
}

base::Result<void> StreamJSONSingle(ByteWriter& out, const std::string& db_path,
                                    std::string_view sql, std::span<const BindArg> args) {
  return streamJson(nullptr, out, db_path, sql, args);
}

base::Result<void> StreamCSVSingle(const base::Context& ctx, ByteWriter& out,
                                   const std::string& db_path, std::string_view sql, bool header,
                                   std::span<const BindArg> args) {
  return streamCsv(&ctx, out, db_path, sql, header, args);
}

base::Result<void> StreamJSONSingle(const base::Context& ctx, ByteWriter& out,
                                    const std::string& db_path, std::string_view sql,
                                    std::span<const BindArg> args) {
  return streamJson(&ctx, out, db_path, sql, args);
}

}  // namespace qv::exporter
