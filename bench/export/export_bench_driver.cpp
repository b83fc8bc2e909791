// One measured run of one export variant, in its own process so that its peak memory is its own:
//   export_bench_driver floor|csv|json|csv-watched|csv-stream|json-stream DATABASE SQL
// "floor" steps the query and reads every column by storage class without formatting anything;
// "csv" and "json" call the export library and write its output to standard output;
// "csv-watched" is "csv" with a cancellation hook (never cancelling) and a one-hour time limit, so
// that the query is polled while it runs; "csv-stream" and "json-stream" use the streaming entry
// points and write each chunk to standard output as it arrives. Prints one line: "<rows> <bytes>"
// (rows for the floor, output bytes for the renderers).
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "export/qv_export.h"

namespace {

bool writeAll(const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(STDOUT_FILENO, data, size);
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Same connection flags as the library, so that only the rendering differs.
int runFloor(const char* path, const char* sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "open: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  const int columns = sqlite3_column_count(statement);
  long long rows = 0;
  unsigned long long checksum = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    ++rows;
    for (int i = 0; i < columns; ++i) {
      switch (sqlite3_column_type(statement, i)) {
        case SQLITE_INTEGER:
          checksum += static_cast<unsigned long long>(sqlite3_column_int64(statement, i));
          break;
        case SQLITE_FLOAT: {
          const double value = sqlite3_column_double(statement, i);
          unsigned long long bits;
          std::memcpy(&bits, &value, sizeof bits);
          checksum += bits;
          break;
        }
        case SQLITE_TEXT:
          checksum += reinterpret_cast<uintptr_t>(sqlite3_column_text(statement, i));
          checksum += static_cast<unsigned long long>(sqlite3_column_bytes(statement, i));
          break;
        case SQLITE_BLOB:
          checksum += reinterpret_cast<uintptr_t>(sqlite3_column_blob(statement, i));
          checksum += static_cast<unsigned long long>(sqlite3_column_bytes(statement, i));
          break;
        default:
          break;
      }
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  std::printf("%lld %llu\n", rows, checksum % 2);
  return 0;
}

int neverCancel(void* polls) {
  ++*static_cast<long long*>(polls);
  return 0;
}

int runLibrary(const std::string& mode, const char* path, const char* sql) {
  unsigned char* out = nullptr;
  size_t size = 0;
  long long polls = 0;
  qv_export_options options = QV_EXPORT_OPTIONS_INIT;
  options.should_cancel = neverCancel;
  options.user = &polls;
  options.timeout_ms = 3600 * 1000;
  // As the service runs its queries: the memory polled too (a limit never reached).
  if (mode == "csv-limited") options.memory_limit_bytes = 1LL << 40;
  const int rc = mode == "json"  ? qv_sqlite_json_all(path, sql, nullptr, 0, &out, &size, nullptr)
                 : mode == "csv" ? qv_sqlite_csv_all(path, sql, 1, nullptr, 0, &out, &size)
                                 : qv_sqlite_csv_all_ex(path, sql, 1, nullptr, 0, &options, &out,
                                                        &size, nullptr);
  if (rc != QV_OK) {
    std::fprintf(stderr, "export failed: %d\n", rc);
    return 1;
  }
  const bool ok = writeAll(out, size);
  qv_sqlite_csv_free(out);
  if (!ok) return 1;
  if (polls > 0) std::fprintf(stderr, "polls %lld\n", polls);
  std::fprintf(stderr, "%zu\n", size);
  return 0;
}

int writeChunk(void* /*user*/, const unsigned char* data, size_t len) {
  return writeAll(data, len) ? 0 : 1;
}

int runStream(const std::string& mode, const char* path, const char* sql) {
  size_t size = 0;
  const int rc = mode == "json-stream" ? qv_sqlite_json_stream(path, sql, nullptr, 0, nullptr,
                                                               writeChunk, nullptr, &size, nullptr)
                                       : qv_sqlite_csv_stream(path, sql, 1, nullptr, 0, nullptr,
                                                              writeChunk, nullptr, &size, nullptr);
  if (rc != QV_OK) {
    std::fprintf(stderr, "export failed: %d\n", rc);
    return 1;
  }
  std::fprintf(stderr, "%zu\n", size);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: %s floor|csv|json|csv-watched|csv-limited|csv-stream|json-stream "
                 "DATABASE SQL\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "floor") return runFloor(argv[2], argv[3]);
  if (mode == "csv" || mode == "json" || mode == "csv-watched" || mode == "csv-limited") {
    return runLibrary(mode, argv[2], argv[3]);
  }
  if (mode == "csv-stream" || mode == "json-stream") return runStream(mode, argv[2], argv[3]);
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
