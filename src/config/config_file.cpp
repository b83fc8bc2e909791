// Loading and atomically saving the configuration file.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "config/config.h"
#include "config/config_writer.h"

namespace qv::config {
namespace {

constexpr std::string_view kTempPrefix = "config-";
constexpr std::string_view kTempSuffix = ".json.tmp";

base::Error osError(std::string_view op, std::string_view path, int errnum) {
  return base::Error::FromErrno(
      fmt::format("{} {}: {}", op, path, std::generic_category().message(errnum)), errnum);
}

// An open file descriptor, closed when it goes away.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { (void)Close(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports close's own error number (0 on success).
  int Close() {
    if (fd_ < 0) return 0;
    // On Linux the descriptor is released even when close fails, so it is never retried.
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

base::Result<std::string> readAll(const std::string& path, int fd) {
  std::string contents;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return contents;
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", path, errno);
    }
    contents.append(buffer, static_cast<size_t>(n));
  }
}

base::Result<void> writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The temporary file beside the target: created readable and writable by the owner only, and
// removed (after closing) when this goes away. After a successful rename there is nothing left
// under its name, and the removal's failure is ignored.
class TempFile {
 public:
  static base::Result<TempFile> CreateIn(const std::filesystem::path& dir) {
    std::string name = (dir / fmt::format("{}XXXXXX{}", kTempPrefix, kTempSuffix)).string();
    const int fd = ::mkostemps(name.data(), static_cast<int>(kTempSuffix.size()), O_CLOEXEC);
    if (fd < 0) {
      const int errnum = errno;
      const std::string pattern = (dir / fmt::format("{}*{}", kTempPrefix, kTempSuffix)).string();
      return osError("createtemp", pattern, errnum);
    }
    return TempFile(std::move(name), fd);
  }

  TempFile(TempFile&& other) noexcept
      : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    (void)fd_.Close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }
  FileDescriptor& fd() { return fd_; }

 private:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  FileDescriptor fd_;
};

// Makes a rename in `dir` durable: until the directory itself reaches stable storage, a power
// loss can bring back the entry's previous file.
base::Result<void> syncDirectory(const std::filesystem::path& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return osError("open", dir.string(), errno);
  if (::fsync(fd.get()) != 0) return osError("sync", dir.string(), errno);
  if (const int errnum = fd.Close(); errnum != 0) return osError("close", dir.string(), errnum);
  return {};
}

}  // namespace

base::Result<JSONConfig> LoadJSONConfig(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return base::Errorf("failed to open config file {}: {}", base::Quote(path),
                        osError("open", path, errno));
  }
  // The file holds the API keys: a copy that others may read is made the owner's alone, as every
  // save writes it. Best effort: a file that cannot be changed (another owner, a read-only mount)
  // is still read.
  if (struct stat info{};
      ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0) {
    (void)::fchmod(fd.get(), info.st_mode & 0700);
  }
  auto contents = readAll(path, fd.get());
  if (!contents.ok()) {
    return base::Errorf("failed to parse config file {}: {}", base::Quote(path), contents.error());
  }
  auto config = ParseConfig(*contents);
  if (!config.ok()) {
    return base::Errorf("failed to parse config file {}: {}", base::Quote(path), config.error());
  }
  return config;
}

base::Result<void> SaveJSONConfig(const std::string& path, const JSONConfig& config) {
  auto bytes = SerializeConfigFile(config);
  if (!bytes.ok()) return base::Errorf("failed to serialize config: {}", bytes.error());
  if (auto check = ParseConfig(*bytes); !check.ok()) {
    return base::Errorf("config validation failed before save: {}", check.error());
  }

  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = ".";
  auto temp = TempFile::CreateIn(dir);
  if (!temp.ok()) return base::Errorf("failed to create temp file: {}", temp.error());
  const std::string& temp_path = temp->path();

  if (auto written = writeAll(temp->fd().get(), *bytes, temp_path); !written.ok()) {
    return base::Errorf("failed to write to temp file {}: {}", base::Quote(temp_path),
                        written.error());
  }
  if (::fsync(temp->fd().get()) != 0) {
    return base::Errorf("failed to sync temp file {}: {}", base::Quote(temp_path),
                        osError("sync", temp_path, errno));
  }
  if (const int errnum = temp->fd().Close(); errnum != 0) {
    return base::Errorf("failed to close temp file {}: {}", base::Quote(temp_path),
                        osError("close", temp_path, errnum));
  }
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    return base::Errorf("failed to replace {} with {}: {}", base::Quote(path),
                        base::Quote(temp_path),
                        osError("rename", fmt::format("{} {}", temp_path, path), errno));
  }
  if (auto synced = syncDirectory(dir); !synced.ok()) {
    return base::Errorf("failed to sync directory {}: {}", base::Quote(dir.string()),
                        synced.error());
  }
  return {};
}

}  // namespace qv::config
