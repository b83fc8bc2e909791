// The C entry points: argument checks, hand-over through the output pointers, and nothing that
// can throw past the interface.
#include "export/qv_export.h"

#include <cstddef>
#include <cstring>
#include <string>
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
  // Text with an embedded NUL would be cut short when read as a C string, so it is refused and not
  // handed out truncated; describeFailure then leaves *err null.
  if (text.find('\0') != std::string_view::npos) return nullptr;
  // AllocateHandout is the counterpart of FreeHandout in qv_sqlite_csv_free, so the caller
  // releases the copy through the library; "query cancelled", for example, takes 16 bytes with its
  // terminator.
  auto* copy = static_cast<char*>(qv::exporter::detail::AllocateHandout(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

void describeFailure(const ExportOutcome& outcome, char** err) {
  // Only a failed outcome that carries text changes *err; otherwise it keeps the null that
  // exportRows or streamRows stored before the export.
  if (err != nullptr && outcome.error_text.has_value()) *err = cstring_dup(*outcome.error_text);
}

// On failure nothing is stored through out or out_len, which keeps the header's rule for every
// code but QV_OK.
int handOver(ExportOutcome& outcome, unsigned char** out, size_t* out_len, char** err) {
  if (outcome.code != QV_OK) {
    describeFailure(outcome, err);
    return outcome.code;
  }
  *out_len = outcome.output_size;
  *out = outcome.output.release();
  return QV_OK;
}

// The members of the first version of qv_export_options end here; a caller's structure must
// hold at least these.
constexpr size_t kFirstOptionsSize = offsetof(qv_export_options, timeout_ms) + sizeof(long long);

// Copies the caller's options into `request`. Members that the caller's `size` leaves out stay
// unset; bytes beyond the members this library knows must be zero, since they would be options
// it can't honour.
ExportOutcome readOptions(const qv_export_options* options, ExportRequest* request) {
  ExportOutcome outcome;
  // Null options return the default outcome and leave the request as csvRequest or jsonRequest
  // built it, without limits or hook.
  if (options == nullptr) return outcome;
  // The code is set to QV_ERR_OPTIONS before any check, so every early return below reports it;
  // only the last step turns it back to QV_OK.
  outcome.code = QV_ERR_OPTIONS;
  // Passing this check means size, should_cancel, user and timeout_ms all lie within the caller's
  // structure, so reading them below stays in bounds.
  if (options->size < kFirstOptionsSize) {
    outcome.error_text = "invalid options: size " + std::to_string(options->size) +
                         " is below the smallest, " + std::to_string(kFirstOptionsSize);
    return outcome;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(options);
  // A caller built against a larger structure passes only when its extra members are zero; if this
  // library's structure were 40 bytes and the caller's size 48, bytes 40 to 47 would be checked.
  for (size_t i = sizeof(qv_export_options); i < options->size; ++i) {
    if (bytes[i] != 0) {
      outcome.error_text = "invalid options: members unknown to this library are set";
      return outcome;
    }
  }
  if (options->timeout_ms < 0) {
    outcome.error_text = "invalid options: negative timeout_ms";
    return outcome;
  }
  // A caller whose size ends at timeout_ms gets a memory limit of 0, which means none.
  const bool has_memory_limit = options->size >= offsetof(qv_export_options, memory_limit_bytes) +
                                                     sizeof(options->memory_limit_bytes);
  const long long memory_limit = has_memory_limit ? options->memory_limit_bytes : 0;
  if (memory_limit < 0) {
    outcome.error_text = "invalid options: negative memory_limit_bytes";
    return outcome;
  }
  // The request is written only after every check passes, so refused options leave it untouched.
  request->should_cancel = options->should_cancel;
  request->cancel_user = options->user;
  request->timeout_ms = options->timeout_ms;
  request->memory_limit_bytes = memory_limit;
  outcome.code = QV_OK;
  return outcome;
}

// Both formats: the argument checks, the options, the export and the hand-over.
int exportRows(ExportRequest& request, const qv_export_options* options, unsigned char** out,
               size_t* out_len, char** err) {
  // These checks come before *err is touched, so a null-argument return leaves the caller's error
  // pointer as it was.
  if (request.db_path == nullptr || request.sql == nullptr || out == nullptr ||
      out_len == nullptr) {
    return QV_ERR_NULL_ARGUMENT;
  }
  if (err != nullptr) *err = nullptr;
  ExportOutcome outcome = readOptions(options, &request);
  // The export runs only on valid options; otherwise the options error travels through handOver
  // like any other failure.
  if (outcome.code == QV_OK) outcome = qv::exporter::detail::RunExport(request);
  return handOver(outcome, out, out_len, err);
}

// Both formats, streamed: the same checks, with the callback in place of the output pointers.
int streamRows(ExportRequest& request, const qv_export_options* options, qv_write_fn write,
               void* write_user, size_t* bytes_written, char** err) {
  // The count is zeroed before the null checks, so even a QV_ERR_NULL_ARGUMENT return reports that
  // nothing was written.
  if (bytes_written != nullptr) *bytes_written = 0;
  if (request.db_path == nullptr || request.sql == nullptr || write == nullptr) {
    return QV_ERR_NULL_ARGUMENT;
  }
  if (err != nullptr) *err = nullptr;
  request.write = write;
  request.write_user = write_user;
  ExportOutcome outcome = readOptions(options, &request);
  if (outcome.code == QV_OK) outcome = qv::exporter::detail::RunExport(request);
  // The count is stored on failure as well, so the caller can tell whether an incomplete result
  // already reached the callback.
  if (bytes_written != nullptr) *bytes_written = outcome.bytes_written;
  // No buffer is handed over here; the callback received the output, so only the error text is
  // set.
  if (outcome.code != QV_OK) describeFailure(outcome, err);
  return outcome.code;
}

ExportRequest csvRequest(const char* db_path, const char* sql, int header, const qv_bind* binds,
                         size_t n_binds) {
  ExportRequest request;
  request.format = OutputFormat::kCsv;
  request.db_path = db_path;
  request.sql = sql;
  // Any non-zero header, such as 2 or -1, becomes true.
  request.header = header != 0;
  request.binds = binds;
  request.bind_count = n_binds;
  return request;
}

ExportRequest jsonRequest(const char* db_path, const char* sql, const qv_bind* binds,
                          size_t n_binds) {
  ExportRequest request;
  // The JSON request leaves header at its default, since the JSON output has no header line.
  request.format = OutputFormat::kJson;
  request.db_path = db_path;
  request.sql = sql;
  request.binds = binds;
  request.bind_count = n_binds;
  return request;
}

}  // namespace

extern "C" {

int qv_sqlite_csv_all(const char* db_path, const char* sql, int header, const qv_bind* binds,
                      size_t n_binds, unsigned char** out, size_t* out_len) {
  ExportRequest request = csvRequest(db_path, sql, header, binds, n_binds);
  // The plain CSV entry passes null options and a null error pointer, so its failures report only
  // a code.
  return exportRows(request, nullptr, out, out_len, nullptr);
}

int qv_sqlite_json_all(const char* db_path, const char* sql, const qv_bind* binds, size_t n_binds,
                       unsigned char** out, size_t* out_len, char** err) {
  ExportRequest request = jsonRequest(db_path, sql, binds, n_binds);
  // The plain JSON entry takes no options but does pass the caller's error pointer through.
  return exportRows(request, nullptr, out, out_len, err);
}

int qv_sqlite_csv_all_ex(const char* db_path, const char* sql, int header, const qv_bind* binds,
                         size_t n_binds, const qv_export_options* options, unsigned char** out,
                         size_t* out_len, char** err) {
  ExportRequest request = csvRequest(db_path, sql, header, binds, n_binds);
  return exportRows(request, options, out, out_len, err);
}

int qv_sqlite_json_all_ex(const char* db_path, const char* sql, const qv_bind* binds,
                          size_t n_binds, const qv_export_options* options, unsigned char** out,
                          size_t* out_len, char** err) {
  ExportRequest request = jsonRequest(db_path, sql, binds, n_binds);
  return exportRows(request, options, out, out_len, err);
}

int qv_sqlite_csv_stream(const char* db_path, const char* sql, int header, const qv_bind* binds,
                         size_t n_binds, const qv_export_options* options, qv_write_fn write,
                         void* write_user, size_t* bytes_written, char** err) {
  ExportRequest request = csvRequest(db_path, sql, header, binds, n_binds);
  return streamRows(request, options, write, write_user, bytes_written, err);
}

int qv_sqlite_json_stream(const char* db_path, const char* sql, const qv_bind* binds,
                          size_t n_binds, const qv_export_options* options, qv_write_fn write,
                          void* write_user, size_t* bytes_written, char** err) {
  ExportRequest request = jsonRequest(db_path, sql, binds, n_binds);
  return streamRows(request, options, write, write_user, bytes_written, err);
}

void qv_sqlite_csv_free(void* ptr) {
  // Output buffers and error texts both come from AllocateHandout, so this one call releases
  // either kind.
  qv::exporter::detail::FreeHandout(ptr);
}

}  // extern "C"
