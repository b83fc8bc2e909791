#include "export/stream_sink.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "export/round_up.h"

namespace qv::exporter::detail {
namespace {

constexpr size_t kNominalCapacity = StreamSink::kChunkBytes + StreamSink::kSlackBytes;
// Most answers are small (the latest rows of one series): they start in a buffer that costs no
// more than their own size, and only a result that outgrows it moves to the full one.
constexpr size_t kInitialCapacity = size_t{32} << 10;

}  // namespace

StreamSink::StreamSink(qv_write_fn write, void* user, size_t* handed)
    : write_(write), user_(user), handed_(handed) {
  moveTo(kInitialCapacity, nullptr, 0);
}

void StreamSink::Finish() {
  const size_t used = committed();
  for (size_t start = 0; start < used; start += kChunkBytes) {
    pass(buffer_.get() + start, std::min(kChunkBytes, used - start));
  }
  cursor_ = buffer_.get();
}

void StreamSink::MakeRoom(size_t bytes) {
  const size_t used = committed();
  size_t start = 0;
  for (; used - start >= kChunkBytes; start += kChunkBytes)
    pass(buffer_.get() + start, kChunkBytes);
  const size_t keep = used - start;
  if (bytes > SIZE_MAX - keep) throw std::bad_alloc();
  const size_t needed = keep + bytes;
  // To the usual buffer when the first one fills, and back to it as soon as a value fits it
  // again; a grown one is reused while values that need it keep coming.
  if (needed <= kNominalCapacity && capacity_ != kNominalCapacity) {
    moveTo(kNominalCapacity, buffer_.get() + start, keep);
  } else if (needed > capacity_) {
    moveTo(RoundUp(needed, kSlackBytes), buffer_.get() + start, keep);
  } else {
    std::memmove(buffer_.get(), buffer_.get() + start, keep);
    cursor_ = buffer_.get() + keep;
  }
}

void StreamSink::pass(const char* data, size_t size) {
  *handed_ += size;
  if (write_(user_, reinterpret_cast<const unsigned char*>(data), size) != 0) {
    throw WriteStopped{};
  }
}

void StreamSink::moveTo(size_t capacity, const char* from, size_t keep) {
  // Left uninitialised: every byte is written before it is passed on.
  std::unique_ptr<char[]> fresh(new char[capacity]);
  if (keep > 0) std::memcpy(fresh.get(), from, keep);
  buffer_ = std::move(fresh);
  capacity_ = capacity;
  cursor_ = buffer_.get() + keep;
  limit_ = buffer_.get() + capacity;
}

}  // namespace qv::exporter::detail
