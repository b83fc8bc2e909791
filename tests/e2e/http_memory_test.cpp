// A query result several times larger than the memory the service may allocate reaches the
// client whole: answers are streamed, not rendered in memory first.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>

#include "http_e2e_client.h"
#include "service_harness.h"

// Sanitizers reserve terabytes of shadow memory, which a data limit forbids.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_SANITIZED 1
#endif
#endif

namespace qv::e2e {
namespace {

constexpr rlim_t kDataLimit = rlim_t{512} << 20;

// A field of /proc/<pid>/status in kB ("VmData").
long statusKB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

TEST(HttpMemoryTest, AResultFarLargerThanTheServiceMayAllocateArrivesWhole) {
#ifdef QV_SANITIZED
  GTEST_SKIP() << "a data limit and a sanitizer's shadow memory do not mix";
#endif
  testing::TempDir dir;
  std::ofstream(dir / "quorvane-config.json") << ServiceConfig({}, "info");
  ServiceProcess service(dir.path(), "http://127.0.0.1:9");
  const ListeningSocket socket = WaitUntilListening(service);

  // The limit on heap and other private writable memory, set on the running service.
  const rlimit limit{kDataLimit, kDataLimit};
  ASSERT_EQ(prlimit(service.Pid(), RLIMIT_DATA, &limit, nullptr), 0) << strerror(errno);
  ASSERT_LT(statusKB(service.Pid(), "VmData"), long(kDataLimit >> 10) / 2)
      << "the idle service already uses most of the limit";

  // About 5 kB a row: well over four times the limit in each format.
  constexpr std::uint64_t kRows = 440'000;
  const std::string sql = fmt::format(
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < {}) "
      "SELECT x, hex(zeroblob(2500)) AS pad FROM n",
      kRows);
  for (const std::string format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    std::uint64_t rows = 0;
    // Rows are counted as they arrive: CSV lines after the header, JSON objects by their key.
    HttpAnswer answer = Send(
        "POST", fmt::format("http://127.0.0.1:{}/query", socket.port), QueryBody(format, sql),
        [&](std::string_view piece) {
          if (format == "json") {
            for (std::size_t at = piece.find('{'); at != std::string_view::npos;
                 at = piece.find('{', at + 1)) {
              ++rows;
            }
          }
          return true;
        },
        /*keep=*/64);
    if (format == "csv") rows = answer.lines - 1;
    ASSERT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code) << service.Output();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(rows, kRows);
    EXPECT_GT(answer.bytes, 4 * std::uint64_t{kDataLimit});
  }
  EXPECT_EQ(service.Interrupt(), 0) << service.Errors();
}

}  // namespace
}  // namespace qv::e2e
