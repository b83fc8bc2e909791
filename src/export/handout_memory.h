#pragma once

#include <cstddef>

#include "export/output_sink.h"

namespace qv::exporter::detail {

// Memory handed across the C interface: output buffers and error texts. Every block carries a
// small header in front of the caller's pointer that says how to release it, so that one release
// function serves small heap blocks and large outputs that stay in their mapped working buffer.

// A heap block of `bytes` bytes, or null when allocation fails.
void* AllocateHandout(size_t bytes);
// Releases a block from AllocateHandout or MappedOutputBuffer::Release; null is ignored.
void FreeHandout(void* ptr);

// The working buffer of one export: anonymous memory, 2 MiB-aligned and advised for transparent
// huge pages, that grows by remapping (no copy) and whose pages are handed to the caller at the
// end (no final copy of large outputs). With 4 KiB pages, first-touch faults would cost more than
// rendering a large result.
class MappedOutputBuffer final : public OutputSink {
 public:
  // Maps `initial_capacity` bytes of address space; throws std::bad_alloc when it can't.
  explicit MappedOutputBuffer(size_t initial_capacity);
  ~MappedOutputBuffer();

  size_t Size() const { return static_cast<size_t>(cursor_ - data_); }
  const char* Data() const { return data_; }

  // Hands the committed bytes over as one block for FreeHandout and leaves the buffer empty;
  // small outputs are copied to an exactly sized heap block, large ones keep their pages.
  // Returns null when no block can be made.
  unsigned char* Release(size_t* size);

 protected:
  void MakeRoom(size_t bytes) override;

 private:
  char* mapping_ = nullptr;
  size_t mapped_bytes_ = 0;
  char* data_ = nullptr;
};

}  // namespace qv::exporter::detail
