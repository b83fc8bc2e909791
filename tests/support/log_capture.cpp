/*
 * Routes the logger's console output into a locked buffer while the capture lives, then detaches
 * the writer and restores the saved level.
 */
#include "support/log_capture.h"

#include <sstream>

#include "log/logger.h"

namespace qv::testing {

LogCapture::LogCapture(int level, bool color) : previous_level_(log::CurrentLevel()) {
  log::SetColorEnabled(color);
  log::SetLevel(level);
  log::SetConsoleWriterForTesting([this](std::string_view text) {
    // The lock lets the logger append while Text() is read from another thread.
    base::MutexLock lock(mu_);
    text_.append(text);
  });
}

LogCapture::~LogCapture() {
  log::SetConsoleWriterForTesting(nullptr);
  log::SetLevel(previous_level_);
}

std::string LogCapture::Text() const {
  base::MutexLock lock(mu_);
  return text_;
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> lines;
  std::istringstream in(Text());
  // A final line feed yields no empty last line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace qv::testing
