#pragma once

#include <cstddef>
#include <memory>

#include "export/output_sink.h"
#include "export/qv_export.h"

namespace qv::exporter::detail {

// Thrown out of a StreamSink when the caller's write callback asks to stop; the export catches it
// and ends with QV_ERR_WRITE.
struct WriteStopped {};

// An OutputSink that passes the rendered bytes on to a write callback in chunks of exactly
// kChunkBytes (the last one shorter), through one working buffer that is reused, so memory stays
// the same however large the result (a result smaller than 32 KiB never allocates the full
// buffer). The buffer holds a chunk and some slack beyond it: a value
// that does not fit the room left is written into the slack, and then the full chunk goes out and
// the few bytes past it move to the front. A single value larger than the slack grows the buffer
// for as long as it is needed; it shrinks back afterwards.
//
// Not thread-safe: one renderer writes into one sink, and the callback runs on its thread.
class StreamSink final : public OutputSink {
 public:
  static constexpr size_t kChunkBytes = size_t{256} << 10;
  static constexpr size_t kSlackBytes = size_t{64} << 10;

  // Allocates the working buffer; throws std::bad_alloc when it can't. `handed` counts the bytes
  // given to `write` (the call that stops the export included) and must outlive the sink.
  StreamSink(qv_write_fn write, void* user, size_t* handed);

  // Passes on what is still buffered. Throws WriteStopped when the callback refuses it.
  void Finish();

 protected:
  void MakeRoom(size_t bytes) override;

 private:
  size_t committed() const { return static_cast<size_t>(cursor_ - buffer_.get()); }
  // Hands `size` bytes at `data` to the callback; throws WriteStopped when it returns non-zero.
  void pass(const char* data, size_t size);
  // Points the window at a fresh buffer of `capacity` bytes holding `keep` bytes from `from`.
  void moveTo(size_t capacity, const char* from, size_t keep);

  const qv_write_fn write_;
  void* const user_;
  size_t* const handed_;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
};

}  // namespace qv::exporter::detail
