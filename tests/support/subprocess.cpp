/*
 * Starts a child with posix_spawn, with its stdout and stderr redirected into two pipes whose read
 * ends the object keeps. pump drains those pipes into out_ and err_, and every waiting method
 * loops on it. Wait and SignalUntilExit both end in finish, which drains the output that is left
 * and records the decoded status in status_. The destructor kills and reaps the child only while
 * status_ is still negative, that is, when neither method has run. Each read end becomes -1 once
 * its pipe reads end of file or fails, which is how pump reports that both are done.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace qv::testing {

Subprocess::Subprocess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                       const std::vector<std::string>& env) {
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps these ends out of the exec'd program, and the dup2 actions still give the
  // child working copies on descriptors 1 and 2, because dup2 does not carry that flag to the new
  // descriptor.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  // The child starts with no signal blocked, whatever this test process has blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env_strings;
  // The parent's entries come first and the `env` entries follow them.
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.insert(env_strings.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The arguments are copied because posix_spawn wants non-const char pointers, and they must stay
  // valid until the call returns.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  // posix_spawn does not search PATH, so argv[0] must name the program file itself.
  int rc = posix_spawn(&pid_, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent drops its write ends so that, once the child exits, reads return end of file
  // instead of blocking forever.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (rc != 0) {
    close(out_fd_);
    close(err_fd_);
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  }
}

Subprocess::~Subprocess() {
  // status_ stays -1 until finish runs, so only a child that was never waited for is killed here.
  if (status_ < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

bool Subprocess::pump(std::chrono::milliseconds limit) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int open_count = (out_fd_ >= 0) + (err_fd_ >= 0);
  if (open_count == 0) return false;
  // A closed pipe's entry is -1, which poll ignores. A timeout or a poll error returns true with
  // nothing read, so callers keep looping until their own deadline.
  if (poll(fds, 2, static_cast<int>(limit.count())) <= 0) return true;
  int* fd_of[2] = {&out_fd_, &err_fd_};
  std::string* buf_of[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    if (*fd_of[i] < 0 || fds[i].revents == 0) continue;
    char chunk[4096];
    // A hang-up with no data left also reaches this read and returns 0, which closes that pipe.
    ssize_t n = read(*fd_of[i], chunk, sizeof chunk);
    if (n > 0) {
      buf_of[i]->append(chunk, static_cast<std::size_t>(n));
    } else {
      close(*fd_of[i]);
      *fd_of[i] = -1;
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

bool Subprocess::WaitForStdout(const std::string& needle, std::chrono::milliseconds limit,
                               std::size_t from) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A `from` past the end of the captured text simply counts as not found yet.
  auto found = [&] { return from <= out_.size() && out_.find(needle, from) != std::string::npos; };
  while (!found()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // When time runs out or both pipes have closed, one last check covers output that the final
    // pump added.
    if (left.count() <= 0 || !pump(left)) return found();
  }
  return true;
}

void Subprocess::Signal(int signal) {
  kill(pid_, signal);
}

void Subprocess::CloseStdout() {
  if (out_fd_ < 0) return;
  close(out_fd_);
  out_fd_ = -1;
}

int Subprocess::Wait() {
  // Output is drained first because a child blocked writing into a full pipe would never exit, and
  // waitpid would then wait forever.
  while (pump(std::chrono::milliseconds(1000))) {
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  return finish(status);
}

int Subprocess::SignalUntilExit(int signal) {
  int status = 0;
  while (true) {
    kill(pid_, signal);
    // With WNOHANG, waitpid returns 0 while the child still runs, so the loop keeps signalling.
    if (waitpid(pid_, &status, WNOHANG) == pid_) break;
    pump(std::chrono::milliseconds(0));  // keeps the pipes from filling up
  }
  return finish(status);
}

int Subprocess::finish(int status) {
  while (pump(std::chrono::milliseconds(1000))) {
  }
  // An exit code of 3 gives 3, and death by SIGTERM (15) gives 143.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

}  // namespace qv::testing
