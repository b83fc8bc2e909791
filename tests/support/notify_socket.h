#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace qv::testing {

// The receiving end of a service manager's notification socket: a Unix datagram socket bound to
// `path`, which a service finds in $NOTIFY_SOCKET. Closed (and its file removed) with the object.
class NotifySocket {
 public:
  // Throws std::runtime_error when the socket cannot be made.
  explicit NotifySocket(std::filesystem::path path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string EnvironmentEntry() const { return "NOTIFY_SOCKET=" + path_.string(); }

  // The next datagram, or nothing when none arrives within `limit`.
  std::optional<std::string> Receive(std::chrono::milliseconds limit);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace qv::testing
