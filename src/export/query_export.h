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
};

struct HandoutDeleter {
  void operator()(unsigned char* block) const { FreeHandout(block); }
};
using HandoutBuffer = std::unique_ptr<unsigned char, HandoutDeleter>;

struct ExportOutcome {
  int code = QV_OK;
  HandoutBuffer output;  // set exactly when code is QV_OK
  size_t output_size = 0;
  // For the codes that carry a description (prepare, bind, step, bind count, cancelled, deadline
  // exceeded): the full text, "prepare error: ..." and so on.
  std::optional<std::string> error_text;
};

// Runs one export: opens the database read-only, converts and binds the values, prepares the
// single statement, renders every row and hands the output over; a query ended by the request's
// hook or time limit hands nothing over. Never throws; memory exhaustion is QV_ERR_ALLOC. Each
// call is independent and may run on any thread.
ExportOutcome RunExport(const ExportRequest& request);

}  // namespace qv::exporter::detail
