// build/fake_provider: prints its port first, serves, and ends cleanly on SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "fake_test_support.h"
#include "support/temp_dir.h"

namespace qv::fake::testing {
namespace {

TEST(FakeProviderExecutable, PrintsItsPortFirstAndStopsOnSigterm) {
  std::string binary = (qv::testing::BuildDir() / "fake_provider").string();
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(binary.c_str(), binary.c_str(), "--port", "0", "--tickers", "30", "--polygon-key",
          "exe-key", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  FILE* stdout_of_child = fdopen(out[0], "r");
  char line[64] = {};
  ASSERT_NE(fgets(line, sizeof line, stdout_of_child), nullptr) << "no port line from " << binary;
  int port = std::atoi(line);
  EXPECT_GT(port, 0);
  EXPECT_EQ(std::string(line), std::to_string(port) + "\n") << "the port is the whole first line";

  HttpTestClient client;
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  Fetched tickers =
      GetPolygon(client, base + "/v3/reference/tickers?market=stocks&limit=1000", "exe-key");
  EXPECT_EQ(tickers.status, 200);
  EXPECT_EQ(Json::parse(tickers.body)["count"], 28) << "30 stocks, two of them delisted";
  EXPECT_EQ(GetPolygon(client, base + "/v3/reference/tickers").status, 401)
      << "the default key is not valid";
  EXPECT_EQ(
      client.Send("POST", base + "/_fake/faults", R"({"path":"/v3/","kind":"status","status":503})")
          .status,
      200);
  EXPECT_EQ(GetPolygon(client, base + "/v3/reference/tickers", "exe-key").status, 503);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  fclose(stdout_of_child);
}

}  // namespace
}  // namespace qv::fake::testing
