#pragma once

#include <string>
#include <vector>

#include "base/mutex.h"

namespace qv::testing {

// Captures every console line the logger writes while it lives; colouring is forced off unless
// asked for, and the level is restored afterwards. One capture at a time per process.
class LogCapture {
 public:
  explicit LogCapture(int level = 5, bool color = false);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const;
  std::vector<std::string> Lines() const;
  bool Contains(const std::string& needle) const { return Text().find(needle) != std::string::npos; }

 private:
  mutable base::Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
  int previous_level_;
};

}  // namespace qv::testing
