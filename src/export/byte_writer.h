#pragma once

#include <string_view>

#include "base/result.h"

namespace qv::exporter {

// Where an export's rendered bytes go: the HTTP response body in the server, a file or a string
// elsewhere. Write may be called many times and then Flush once; each reports its first failure
// (for a response: the client went away). Used by one thread at a time.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual base::Result<void> Write(std::string_view bytes) = 0;
  virtual base::Result<void> Flush() = 0;
};

}  // namespace qv::exporter
