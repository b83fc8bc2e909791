#pragma once

#include <filesystem>
#include <string>

namespace qv::testing {

// A fresh directory under the system's temporary folder, removed with everything in it when the
// object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Folders the build passes to tests through the environment (QV_BUILD_DIR, QV_SOURCE_DIR).
std::filesystem::path BuildDir();
std::filesystem::path SourceDir();

}  // namespace qv::testing
