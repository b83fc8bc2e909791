// build/fake_provider: prints its port first, serves, and ends cleanly on SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "fake_test_support.h"
#include "support/temp_dir.h"

namespace qv::fake::testing {
namespace {

// The binary is looked for in the build directory, not on PATH.
std::string binaryPath() {
  return (qv::testing::BuildDir() / "fake_provider").string();
}

// Runs the binary with `args`, its standard output read through `stdout_of_child`.
pid_t launch(std::vector<const char*> args, FILE** stdout_of_child) {
  std::string binary = binaryPath();
  int out[2];
  // Returns -1 if the pipe cannot be made. A failed fork's -1 is also passed straight back.
  if (pipe(out) != 0) return -1;
  pid_t pid = fork();
  // In the child, stdout is pointed at the pipe's write end, and both pipe descriptors are closed
  // before execv. If execv fails, the child exits with 127.
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    args.insert(args.begin(), binary.c_str());
    // execv needs an argv that starts with the program path and ends with a null pointer.
    args.push_back(nullptr);
    execv(binary.c_str(), const_cast<char* const*>(args.data()));
    _exit(127);
  }
  // The parent closes its copy of the write end, so reading sees end of file once the child exits.
  close(out[1]);
  *stdout_of_child = fdopen(out[0], "r");
  return pid;
}

// SIGTERM, then the exit status.
int stop(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  // waitpid reaps the child and returns the raw status, which callers decode with WIFEXITED and
  // WEXITSTATUS.
  waitpid(pid, &status, 0);
  return status;
}

TEST(FakeProviderExecutable, PrintsItsPortFirstAndStopsOnSigterm) {
  FILE* stdout_of_child = nullptr;
  pid_t pid =
      launch({"--port", "0", "--tickers", "30", "--polygon-key", "exe-key"}, &stdout_of_child);
  ASSERT_GT(pid, 0);
  char line[64] = {};
  ASSERT_NE(fgets(line, sizeof line, stdout_of_child), nullptr)
      << "no port line from " << binaryPath();
  // atoi stops at the newline. The next check makes sure the line holds nothing but the digits.
  int port = std::atoi(line);
  EXPECT_GT(port, 0);
  EXPECT_EQ(std::string(line), std::to_string(port) + "\n") << "the port is the whole first line";

  HttpTestClient client;
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  Fetched tickers =
      GetPolygon(client, base + "/v3/reference/tickers?market=stocks&limit=1000", "exe-key");
  EXPECT_EQ(tickers.status, 200);
  EXPECT_EQ(Json::parse(tickers.body)["count"], 28) << "30 stocks, two of them delisted";
  // A request without "exe-key" must be refused, which shows --polygon-key replaced the key.
  EXPECT_EQ(GetPolygon(client, base + "/v3/reference/tickers").status, 401)
      << "the default key is not valid";
  EXPECT_EQ(
      client.Send("POST", base + "/_fake/faults", R"({"path":"/v3/","kind":"status","status":503})")
          .status,
      200);
  EXPECT_EQ(GetPolygon(client, base + "/v3/reference/tickers", "exe-key").status, 503);

  int status = stop(pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  fclose(stdout_of_child);
}

TEST(FakeProviderExecutable, FlagsSetTheTransportAndTheNextUrlOrigin) {
  FILE* stdout_of_child = nullptr;
  pid_t pid = launch({"--port", "0", "--next-url-base", "https://api.massive.com:443", "--gzip",
                      "off", "--chunked", "on", "--csv-line-ending", "lf"},
                     &stdout_of_child);
  ASSERT_GT(pid, 0);
  char line[64] = {};
  ASSERT_NE(fgets(line, sizeof line, stdout_of_child), nullptr) << "no port line";
  std::string base = "http://127.0.0.1:" + std::to_string(std::atoi(line));

  HttpTestClient client;
  Fetched tickers = client.Get(base + "/v3/reference/tickers?market=stocks&limit=5",
                               {"Authorization: Bearer test-polygon-key", "Accept-Encoding: gzip"});
  // The request asks for gzip, so an empty content-encoding shows that --gzip off took effect.
  EXPECT_EQ(tickers.Header("content-encoding"), "");
  EXPECT_EQ(tickers.Header("transfer-encoding"), "chunked");
  EXPECT_TRUE(Json::parse(tickers.body)["next_url"].get<std::string>().starts_with(
      "https://api.massive.com:443/v3/reference/tickers?cursor="));
  std::string listing = client.Get(base + "/query?function=LISTING_STATUS&apikey=test-av-key").body;
  EXPECT_EQ(listing.find('\r'), std::string::npos);

  EXPECT_EQ(WEXITSTATUS(stop(pid)), 0);
  fclose(stdout_of_child);

  // Each flag given the value "maybe" must make the binary exit with status 2. The pipe end is
  // still closed each time so no descriptor is left open.
  for (const char* bad : {"--gzip", "--chunked", "--csv-line-ending", "--next-url-base"}) {
    pid = launch({bad, "maybe"}, &stdout_of_child);
    ASSERT_GT(pid, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 2) << bad << " maybe";
    fclose(stdout_of_child);
  }
}

}  // namespace
}  // namespace qv::fake::testing
