#include "export/export_bridge.h"

#include <algorithm>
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

}  // namespace

base::Result<void> StreamCSVSingle(ByteWriter& out, const std::string& db_path,
                                   std::string_view sql, bool header,
                                   std::span<const BindArg> args) {
  const std::string sql_text(sql);  // NUL-terminated for the library
  base::Result<std::vector<qv_bind>> binds = toBinds(args);
  if (!binds.ok()) return std::move(binds).error();

  unsigned char* raw = nullptr;
  size_t size = 0;
  const int rc =
      qv_sqlite_csv_all(db_path.c_str(), sql_text.c_str(), header ? 1 : 0,
                        binds->empty() ? nullptr : binds->data(), binds->size(), &raw, &size);
  if (rc != QV_OK) return base::Errorf("qv_sqlite_csv_all rc={}", rc);
  const LibraryBuffer output(raw);
  return writeAll(out, output.get(), size);
}

base::Result<void> StreamJSONSingle(ByteWriter& out, const std::string& db_path,
                                    std::string_view sql, std::span<const BindArg> args) {
  const std::string sql_text(sql);
  base::Result<std::vector<qv_bind>> binds = toBinds(args);
  if (!binds.ok()) return std::move(binds).error();

  unsigned char* raw = nullptr;
  size_t size = 0;
  char* raw_error = nullptr;
  const int rc = qv_sqlite_json_all(db_path.c_str(), sql_text.c_str(),
                                    binds->empty() ? nullptr : binds->data(), binds->size(), &raw,
                                    &size, &raw_error);
  const LibraryText error_text(raw_error);
  if (rc != QV_OK) {
    return base::Errorf("qv_sqlite_json_all rc={} sql={} binds={} err={}", rc, base::Quote(sql),
                        binds->size(), error_text ? error_text.get() : "");
  }
  const LibraryBuffer output(raw);
  return writeAll(out, output.get(), size);
}

}  // namespace qv::exporter
