// One measured PostgreSQL export, in its own process so that its peak memory is its own:
//   pg_export_bench_driver CONNINFO json|csv auto|copy-binary|copy-text|single-row SQL
// Writes the rendered rows to standard output as they come and prints the byte count on
// standard error.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "storage/postgres/pg_connection_pool.h"
#include "storage/postgres/pg_export.h"

namespace {

// A ByteWriter that hands each piece of output straight to file descriptor 1 with the raw write
// call, so no stdio buffer sits in front of it. That is also why Flush has nothing to do.
class StdoutWriter final : public qv::exporter::ByteWriter {
 public:
  qv::base::Result<void> Write(std::string_view bytes) override {
    // write may take fewer bytes than it is given, so the loop drops the written prefix and
    // retries with the rest. A zero or negative return ends the export with an errno-based error.
    while (!bytes.empty()) {
      const ssize_t written = write(STDOUT_FILENO, bytes.data(), bytes.size());
      if (written <= 0) return qv::base::Error::FromErrno("write", errno);
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
  }
  qv::base::Result<void> Flush() override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  using qv::storage::PgReadMethod;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s CONNINFO json|csv auto|copy-binary|copy-text|single-row SQL\n",
                 argv[0]);
    return 2;
  }
  const std::string_view format = argv[2];
  const std::string_view method_name = argv[3];
  // Any method name other than the three below, including "auto" or a misspelling, runs with
  // kAuto.
  PgReadMethod method = PgReadMethod::kAuto;
  if (method_name == "copy-binary") method = PgReadMethod::kCopyBinary;
  if (method_name == "copy-text") method = PgReadMethod::kCopyText;
  if (method_name == "single-row") method = PgReadMethod::kSingleRow;

  // A pool of one connection. The one lease taken from it carries the whole export.
  qv::storage::PgConnectionPool pool(argv[1], 1);
  const auto ctx = qv::base::Context::Background();
  auto lease = pool.Acquire(*ctx);
  if (!lease.ok()) {
    std::fprintf(stderr, "%s\n", lease.error().Message().c_str());
    return 1;
  }
  StdoutWriter out;
  qv::storage::PgExportReport report;
  // Every format other than "csv" is exported as JSON.
  const qv::storage::PgExportRequest request{
      .format = format == "csv" ? qv::storage::PgExportRequest::Format::kCsv
                                : qv::storage::PgExportRequest::Format::kJson,
      .sql = argv[4],
      .method = method};
  const auto result = qv::storage::StreamPgExport(*ctx, *lease, request, out, &report);
  if (!result.ok()) {
    std::fprintf(stderr, "%s\n", result.error().Message().c_str());
    return 1;
  }
  // The count goes to standard error so that standard output holds only the rendered rows.
  std::fprintf(stderr, "%zu\n", report.bytes_written);
  return 0;
}
