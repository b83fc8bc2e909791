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

// The library's write callback: each chunk goes straight to the writer. The writer's first
// failure stops the export and is kept as the call's error.
struct WriterTarget {
  ByteWriter* out;
  base::Result<void> failure;
};

int writeChunk(void* user, const unsigned char* data, size_t len) {
  auto* target = static_cast<WriterTarget*>(user);
  base::Result<void> written =
      target->out->Write(std::string_view(reinterpret_cast<const char*>(data), len));
  if (written.ok()) return 0;
  target->failure = std::move(written);
  return 1;
}

int contextEnded(void* ctx) {
  return static_cast<const base::Context*>(ctx)->Done() ? 1 : 0;
}

// Library options that end the query with `ctx`. The time left to its deadline is rounded up
// to whole milliseconds and is at least one, since 0 would mean no limit.
qv_export_options optionsFor(const base::Context& ctx, std::int64_t memory_limit_bytes) {
  qv_export_options options = QV_EXPORT_OPTIONS_INIT;
  options.memory_limit_bytes = memory_limit_bytes;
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

enum class Format { kCsv, kJson };

// One export; `ctx` null for the plain forms, whose error texts keep the names of the buffered
// library functions that callers know them by.
base::Result<void> stream(Format format, const base::Context* ctx, ByteWriter& out,
                          const std::string& db_path, std::string_view sql, bool header,
                          std::span<const BindArg> args, StreamReport* report,
                          std::int64_t memory_limit_bytes = 0) {
  StreamReport unused;
  StreamReport& outcome = report != nullptr ? *report : unused;
  outcome = StreamReport{};
  const std::string sql_text(sql);  // NUL-terminated for the library
  base::Result<std::vector<qv_bind>> binds = toBinds(args);
  if (!binds.ok()) return std::move(binds).error();
  const qv_bind* bind_data = binds->empty() ? nullptr : binds->data();

  qv_export_options options = QV_EXPORT_OPTIONS_INIT;
  if (ctx != nullptr) options = optionsFor(*ctx, memory_limit_bytes);
  const qv_export_options* options_arg = ctx != nullptr ? &options : nullptr;
  WriterTarget target{&out, {}};
  char* raw_error = nullptr;
  const int rc = format == Format::kJson
                     ? qv_sqlite_json_stream(db_path.c_str(), sql_text.c_str(), bind_data,
                                             binds->size(), options_arg, writeChunk, &target,
                                             &outcome.bytes_written, &raw_error)
                     : qv_sqlite_csv_stream(db_path.c_str(), sql_text.c_str(), header ? 1 : 0,
                                            bind_data, binds->size(), options_arg, writeChunk,
                                            &target, &outcome.bytes_written, &raw_error);
  const LibraryText error_text(raw_error);
  outcome.library_code = rc;
  if (error_text) outcome.library_error = error_text.get();

  if (!target.failure.ok()) return std::move(target.failure);
  if (rc == QV_OK) return out.Flush();
  if (format == Format::kCsv) {
    if (ctx == nullptr) return libraryFailure(fmt::format("qv_sqlite_csv_all rc={}", rc), rc, ctx);
    return libraryFailure(
        fmt::format("qv_sqlite_csv_stream rc={} err={}", rc, outcome.library_error), rc, ctx);
  }
  return libraryFailure(fmt::format("{} rc={} sql={} binds={} err={}",
                                    ctx == nullptr ? "qv_sqlite_json_all" : "qv_sqlite_json_stream",
                                    rc, base::Quote(sql), binds->size(), outcome.library_error),
                        rc, ctx);
}

}  // namespace

base::Result<void> StreamCSVSingle(ByteWriter& out, const std::string& db_path,
                                   std::string_view sql, bool header,
                                   std::span<const BindArg> args) {
  return stream(Format::kCsv, nullptr, out, db_path, sql, header, args, nullptr);
}

base::Result<void> StreamJSONSingle(ByteWriter& out, const std::string& db_path,
                                    std::string_view sql, std::span<const BindArg> args) {
  return stream(Format::kJson, nullptr, out, db_path, sql, false, args, nullptr);
}

base::Result<void> StreamCSVSingle(const base::Context& ctx, ByteWriter& out,
                                   const std::string& db_path, std::string_view sql, bool header,
                                   std::span<const BindArg> args, StreamReport* report,
                                   std::int64_t memory_limit_bytes) {
  return stream(Format::kCsv, &ctx, out, db_path, sql, header, args, report, memory_limit_bytes);
}

base::Result<void> StreamJSONSingle(const base::Context& ctx, ByteWriter& out,
                                    const std::string& db_path, std::string_view sql,
                                    std::span<const BindArg> args, StreamReport* report,
                                    std::int64_t memory_limit_bytes) {
  return stream(Format::kJson, &ctx, out, db_path, sql, false, args, report, memory_limit_bytes);
}

}  // namespace qv::exporter
