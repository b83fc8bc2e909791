#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "export/output_sink.h"

namespace qv::exporter::detail {

// An OutputSink that collects the bytes in a std::string; for small texts such as JSON keys.
class StringSink final : public OutputSink {
 public:
  StringSink() = default;

  std::string_view View() const {
    return std::string_view(buffer_.data(), cursor_ == nullptr ? 0 : cursor_ - buffer_.data());
  }
  // Moves the written bytes out and leaves the sink empty.
  std::string Take() {
    std::string written(View());
    buffer_.clear();
    cursor_ = limit_ = nullptr;
    return written;
  }

 protected:
  void MakeRoom(size_t bytes) override {
    const size_t used = View().size();
    buffer_.resize(std::max(2 * buffer_.size(), used + bytes));
    cursor_ = buffer_.data() + used;
    limit_ = buffer_.data() + buffer_.size();
  }

 private:
  std::string buffer_;
};

}  // namespace qv::exporter::detail
