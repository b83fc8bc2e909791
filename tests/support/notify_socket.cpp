/*
 * Binds a Unix datagram socket at a given path and waits for one datagram at a time, up to a time
 * limit. The destructor closes the socket and deletes its file.
 */
#include "support/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <system_error>

namespace qv::testing {

NotifySocket::NotifySocket(std::filesystem::path path) : path_(std::move(path)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path_.string();
  // The path plus its terminating NUL must fit in sun_path, and the memcpy below copies both.
  if (text.size() >= sizeof address.sun_path)
    throw std::runtime_error("socket path too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // errno is saved first, since close() may change it.
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "bind " + text);
  }
}

NotifySocket::~NotifySocket() {
  ::close(fd_);
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

std::optional<std::string> NotifySocket::Receive(std::chrono::milliseconds limit) {
  pollfd readable{fd_, POLLIN, 0};
  // A timeout gives 0 and an error a negative result; both yield nothing.
  if (::poll(&readable, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  // A datagram longer than 4096 bytes is cut to that size by recv.
  std::string message(4096, '\0');
  const ssize_t n = ::recv(fd_, message.data(), message.size(), 0);
  if (n < 0) return std::nullopt;
  message.resize(static_cast<std::size_t>(n));
  return message;
}

}  // namespace qv::testing
