#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "export/handout_memory.h"
#include "export/qv_export.h"

namespace qv::exporter::detail {

enum class OutputFormat { kCsv, kJson };

// The arguments of one render call, as the C interface receives them (pointers may be null).
struct ExportRequest {
  OutputFormat format = OutputFormat::kCsv;
  const char* db_path = nullptr;
  const char* sql = nullptr;
  bool header = false;  // CSV only
  const qv_bind* binds = nullptr;
  size_t bind_count = 0;
  // What ends the query early, as in qv_export_options: a hook polled while it runs (null: none)
  // and a time limit in milliseconds from the start of RunExport (0: none).
  int (*should_cancel)(void*) = nullptr;
  void* cancel_user = nullptr;
  long long timeout_ms = 0;
  long long memory_limit_bytes = 0;  // 0: none
  // Null: the output is collected in one block and handed over in the outcome. Otherwise it is
  // passed to `write` chunk by chunk as it is rendered, and nothing is handed over.
  qv_write_fn write = nullptr;
  void* write_user = nullptr;
};

struct HandoutDeleter {
  void operator()(unsigned char* block) const { FreeHandout(block); }
};
using HandoutBuffer = std::unique_ptr<unsigned char, HandoutDeleter>;

struct ExportOutcome {
  int code = QV_OK;
  HandoutBuffer output;  // set exactly when code is QV_OK and the request has no write callback
  size_t output_size = 0;
  // Streaming only: the bytes given to the write callback, on success and failure alike.
  size_t bytes_written = 0;
  // For the codes that carry a description (prepare, bind, step, bind count, cancelled, deadline
  // exceeded): the full text, "prepare error: ..." and so on.
  std::optional<std::string> error_text;
};

// Runs one export: opens the database read-only, converts and binds the values, prepares the
// single statement, renders every row and hands the output over, or streams it to the request's
// write callback. A query ended by the request's hook or time limit, or by a failing step, hands
// nothing over; a stream stops there, with what it passed on so far incomplete, and so does one
// whose callback asks to stop (QV_ERR_WRITE). Never throws; memory exhaustion is QV_ERR_ALLOC.
// Each call is independent and may run on any thread.
ExportOutcome RunExport(const ExportRequest& request);

}  // namespace qv::exporter::detail
