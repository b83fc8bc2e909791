/*
 * Creates a uniquely named directory with mkdtemp and removes it recursively on destruction, and
 * resolves the build and source folders from environment variables with relative defaults.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace qv::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Errors are swallowed so that the destructor never throws.
  std::filesystem::remove_all(path_, ignored);
}

namespace {
std::filesystem::path fromEnv(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // An unset variable and an empty one both fall back to the default.
  return value != nullptr && value[0] != '\0' ? value : fallback;
}
}  // namespace

std::filesystem::path BuildDir() { return std::filesystem::absolute(fromEnv("QV_BUILD_DIR", "build")); }
std::filesystem::path SourceDir() { return std::filesystem::absolute(fromEnv("QV_SOURCE_DIR", ".")); }

}  // namespace qv::testing
