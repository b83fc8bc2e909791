#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace qv::exporter::detail {

// Where rendered bytes go. Renderers write straight into a window of writable memory that the
// sink exposes: Reserve(n) guarantees n bytes at the returned pointer, Commit(end) marks the bytes
// up to `end` as written. A sink that keeps everything grows its window; a streaming sink could
// pass the written bytes on and reuse it. Only the window's edges are virtual, so the per-value
// cost is one comparison.
//
// Reserve throws std::bad_alloc when the sink can't provide the room; the render entry points
// catch it. Not thread-safe: one renderer writes into one sink.
class OutputSink {
 public:
  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;

  char* Reserve(size_t bytes) {
    if (static_cast<size_t>(limit_ - cursor_) < bytes) MakeRoom(bytes);
    return cursor_;
  }
  void Commit(char* end) { cursor_ = end; }

  void Append(std::string_view bytes) {
    char* out = Reserve(bytes.size());
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    cursor_ = out + bytes.size();
  }
  void Append(char c) {
    char* out = Reserve(1);
    *out = c;
    cursor_ = out + 1;
  }

 protected:
  OutputSink() = default;
  ~OutputSink() = default;

  // Makes [cursor_, limit_) hold at least `bytes` bytes, keeping what was committed (or passing
  // it on); throws std::bad_alloc when it can't.
  virtual void MakeRoom(size_t bytes) = 0;

  char* cursor_ = nullptr;
  char* limit_ = nullptr;
};

}  // namespace qv::exporter::detail
