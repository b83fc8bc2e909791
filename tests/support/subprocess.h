#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::testing {

// A child process with its standard output and error captured through pipes. The destructor
// kills (SIGKILL) and reaps a child that is still running.
class Subprocess {
 public:
  // Starts `argv[0]` with the arguments in `cwd`; `env` entries ("NAME=value") are added to the
  // parent's environment. Throws std::runtime_error if the process cannot be started.
  Subprocess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
             const std::vector<std::string>& env = {});
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t Pid() const { return pid_; }

  // Reads output until standard output contains `needle` at or after byte `from` (true) or the
  // output ends or the time limit passes (false).
  bool WaitForStdout(const std::string& needle,
                     std::chrono::milliseconds limit = std::chrono::seconds(30),
                     std::size_t from = 0);

  void Signal(int signal);

  // Closes this side of the child's standard output: the child's later writes there fail with
  // EPIPE (or raise SIGPIPE), as when the reader of a shell pipeline has gone.
  void CloseStdout();

  // Reads the rest of the output and waits for the child; returns its exit status, or 128 plus
  // the signal number that ended it.
  int Wait();

  // Sends `signal` over and over, without pause, until the child has ended, so that every stage
  // of its exit sees the signal arrive; then returns as Wait does.
  int SignalUntilExit(int signal);

  const std::string& Stdout() const { return out_; }
  const std::string& Stderr() const { return err_; }

 private:
  // Reads whatever is available within `limit`; returns false once both pipes are closed.
  bool pump(std::chrono::milliseconds limit);
  // Reads the rest of the output of a child that `status` (from waitpid) says has ended.
  int finish(int status);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  int status_ = -1;
};

}  // namespace qv::testing
