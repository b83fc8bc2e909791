// The C entry points: argument checks, hand-over through the output pointers, and nothing that
// can throw past the interface.
#include "export/qv_export.h"

#include <cstring>
#include <string_view>

#include "export/handout_memory.h"
#include "export/query_export.h"

namespace {

using qv::exporter::detail::ExportOutcome;
using qv::exporter::detail::ExportRequest;
using qv::exporter::detail::OutputFormat;

// A NUL-terminated copy of `text` for the caller to release with qv_sqlite_csv_free; null when
// the text holds a NUL byte (it could not be read back whole) or memory is short.
char* cstring_dup(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return nullptr;
  auto* copy = static_cast<char*>(qv::exporter::detail::AllocateHandout(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

int handOver(ExportOutcome& outcome, unsigned char** out, size_t* out_len) {
  if (outcome.code != QV_OK) return outcome.code;
  *out_len = outcome.output_size;
  *out = outcome.output.release();
  return QV_OK;
}

}  // namespace

extern "C" {

int qv_sqlite_csv_all(const char* db_path, const char* sql, int header, const qv_bind* binds,
                      size_t n_binds, unsigned char** out, size_t* out_len) {
  if (db_path == nullptr || sql == nullptr || out == nullptr || out_len == nullptr) {
    return QV_ERR_NULL_ARGUMENT;
  }
  ExportRequest request;
  request.format = OutputFormat::kCsv;
  request.db_path = db_path;
  request.sql = sql;
  request.header = header != 0;
  request.binds = binds;
  request.bind_count = n_binds;
  ExportOutcome outcome = qv::exporter::detail::RunExport(request);
  return handOver(outcome, out, out_len);
}

int qv_sqlite_json_all(const char* db_path, const char* sql, const qv_bind* binds, size_t n_binds,
                       unsigned char** out, size_t* out_len, char** err) {
  if (db_path == nullptr || sql == nullptr || out == nullptr || out_len == nullptr) {
    return QV_ERR_NULL_ARGUMENT;
  }
  if (err != nullptr) *err = nullptr;
  ExportRequest request;
  request.format = OutputFormat::kJson;
  request.db_path = db_path;
  request.sql = sql;
  request.binds = binds;
  request.bind_count = n_binds;
  ExportOutcome outcome = qv::exporter::detail::RunExport(request);
  if (err != nullptr && outcome.code != QV_OK && outcome.error_text.has_value()) {
    *err = cstring_dup(*outcome.error_text);
  }
  return handOver(outcome, out, out_len);
}

void qv_sqlite_csv_free(void* ptr) {
  qv::exporter::detail::FreeHandout(ptr);
}

}  // extern "C"
