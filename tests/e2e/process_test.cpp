// Runs the real service binary in a temporary working folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string binary() {
  return (testing::BuildDir() / "quorvane").string();
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string configWithLevel(const std::string& level) {
  return R"({"version":"1","http_port":0,"log_level":")" + level +
         R"(","static_deliver_path":"","documentation_website":"","providers":[],"fetchers":[]})";
}

TEST(ProcessTest, VersionArgumentPrintsVersionAndTouchesNothing) {
  for (const char* arg : {"-v", "--version", "version"}) {
    testing::TempDir dir;
    testing::Subprocess process({binary(), arg, "ignored"}, dir.path());
    EXPECT_EQ(process.Wait(), 0) << arg;
    EXPECT_EQ(process.Stdout(), "build-21\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << arg;
  }
}

TEST(ProcessTest, FatalStartErrorsExitWithStatusTwo) {
  struct Case {
    const char* name;
    std::string arg;
    std::optional<std::string> config;
    std::string stderr_start;
  };
  const Case cases[] = {
      {"missing config", "", std::nullopt,
       "Could not load initial config with error: failed to open config file "
       "\"quorvane-config.json\": "},
      // Only the exact version words are special; anything else starts the service.
      {"upper-case V", "-V", std::nullopt,
       "Could not load initial config with error: failed to open config file"},
      {"help switch", "--help", std::nullopt,
       "Could not load initial config with error: failed to open config file"},
      {"unparsable config", "", "{\"http_port\": ",
       "Could not load initial config with error: failed to parse config file "
       "\"quorvane-config.json\": "},
      {"unknown top-level key", "", R"({"http_port":1,"colour":"red"})",
       "Could not load initial config with error: failed to parse config file"},
      {"empty log level", "", configWithLevel(""),
       "Invalid log level, must be any of: silent, error, warn, info, debug, trace\n"},
      {"unknown log level", "", configWithLevel("verbose"),
       "Invalid log level, must be any of: silent, error, warn, info, debug, trace\n"},
      // The controller is built after the configuration and refuses a provider it cannot serve.
      {"unimplemented provider", "",
       R"({"version":"1","http_port":0,"log_level":"info","static_deliver_path":"",)"
       R"("documentation_website":"","providers":[{"id":"finnhub","apiKey":"k","plan":"free"}],)"
       R"("fetchers":[]})",
       "Has not implemented provider to init: finnhub"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    if (c.config) writeFile(dir / "quorvane-config.json", *c.config);
    std::vector<std::string> argv = {binary()};
    if (!c.arg.empty()) argv.push_back(c.arg);
    testing::Subprocess process(argv, dir.path());
    EXPECT_EQ(process.Wait(), 2) << c.name;
    EXPECT_THAT(process.Stderr(), StartsWith(c.stderr_start)) << c.name;
    // The database is opened before the configuration is read.
    EXPECT_TRUE(std::filesystem::exists(dir / "quorvane-database.db")) << c.name;
  }
}

TEST(ProcessTest, UnopenableDatabaseIsFatal) {
  testing::TempDir dir;
  writeFile(dir / "quorvane-config.json", configWithLevel("info"));
  std::filesystem::create_directory(dir / "quorvane-database.db");
  testing::Subprocess process({binary()}, dir.path());
  EXPECT_EQ(process.Wait(), 2);
  EXPECT_THAT(process.Stderr(), StartsWith("Could not initiate database with error: "));
}

TEST(ProcessTest, StopSignalsShutDownInOrderAndAbsorbRepeats) {
  // SIGINT from the terminal and SIGTERM from a service manager end the service alike; a second
  // signal of either kind during the shutdown changes nothing.
  for (int first : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(first));
    testing::TempDir dir;
    writeFile(dir / "quorvane-config.json", configWithLevel("INFO"));
    testing::Subprocess process({binary()}, dir.path(), {"NO_COLOR="});
    ASSERT_TRUE(process.WaitForStdout("Finance data without the boilerplate"))
        << process.Stdout() << process.Stderr();
    process.Signal(first);
    process.Signal(SIGINT);
    process.Signal(SIGTERM);
    ASSERT_EQ(process.Wait(), 0) << process.Stderr();

    const std::string& out = process.Stdout();
    EXPECT_THAT(out, HasSubstr("/ /_/ / /_/ / /_/ / /"));
    std::size_t at = 0;
    for (const char* line : {"• Shutdown signal received.", "• HTTP server stopped.",
                             "• Waiting for controller and background services to stop...",
                             "✓ All services stopped.", "✓ Application shut down gracefully."}) {
      std::size_t found = out.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << "\n" << out;
      at = found;
    }
    EXPECT_EQ(out.find("Shutdown signal received.", out.find("Shutdown signal received.") + 1),
              std::string::npos)
        << "one shutdown however many signals";
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "no colour when standard output is a pipe";
  }
}

TEST(ProcessTest, AClosedStdoutPipeDoesNotCutTheShutdownShort) {
  testing::TempDir dir;
  writeFile(dir / "quorvane-config.json", configWithLevel("info"));
  {
    // A first run leaves a database in WAL mode. Opening such a file again keeps its write-ahead
    // log beside it until the last connection closes.
    testing::Subprocess first({binary()}, dir.path());
    ASSERT_TRUE(first.WaitForStdout("Finance data without the boilerplate")) << first.Stderr();
    first.Signal(SIGINT);
    ASSERT_EQ(first.Wait(), 0) << first.Stderr();
  }
  testing::Subprocess process({binary()}, dir.path());
  ASSERT_TRUE(process.WaitForStdout("Finance data without the boilerplate")) << process.Stderr();
  ASSERT_TRUE(std::filesystem::exists(dir / "quorvane-database.db-wal"));

  process.CloseStdout();
  process.Signal(SIGINT);  // the shutdown's log lines now meet a pipe without a reader
  EXPECT_EQ(process.Wait(), 0) << process.Stderr();
  EXPECT_FALSE(std::filesystem::exists(dir / "quorvane-database.db-wal")) << "database not closed";
}

TEST(ProcessTest, StopSignalsUntilTheLastMomentStillEndWithStatusZero) {
  // Each run is signalled over and over from the first signal until the process has gone, so some
  // signals land in the final teardown, after the shutdown has been logged.
  for (int signal : {SIGINT, SIGTERM}) {
    for (int run = 0; run < 15; ++run) {
      testing::TempDir dir;
      writeFile(dir / "quorvane-config.json", configWithLevel("info"));
      testing::Subprocess process({binary()}, dir.path());
      ASSERT_TRUE(process.WaitForStdout("Finance data without the boilerplate"))
          << process.Stderr();
      ASSERT_EQ(process.SignalUntilExit(signal), 0) << strsignal(signal) << " run " << run << "\n"
                                                    << process.Stdout();
      EXPECT_THAT(process.Stdout(), HasSubstr("Application shut down gracefully."))
          << strsignal(signal) << " run " << run;
    }
  }
}

TEST(ProcessTest, SilentLevelPrintsNothing) {
  testing::TempDir dir;
  writeFile(dir / "quorvane-config.json", configWithLevel("silent"));
  testing::Subprocess process({binary()}, dir.path());
  // Nothing is printed at silent; the database file shows that start-up has passed the point where
  // the interrupt handler is installed. Nothing offers a wait on a file's creation, so poll.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(dir / "quorvane-database.db") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(process.WaitForStdout("Finance", std::chrono::milliseconds(200)));
  process.Signal(SIGINT);
  EXPECT_EQ(process.Wait(), 0);
  EXPECT_EQ(process.Stdout().find("Finance"), std::string::npos);
  EXPECT_EQ(process.Stdout().find("Shutdown"), std::string::npos);
}

}  // namespace
}  // namespace qv
