#include "export/handout_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "export/round_up.h"

namespace qv::exporter::detail {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kPage = 4096;
// Outputs up to this size are copied into an exact heap block so that a small answer does not
// pin a mapping; above it the pages themselves are handed over.
constexpr size_t kCopyThreshold = size_t{256} << 10;
constexpr size_t kMaxMappedBytes = size_t{1} << 46;

// Sits right in front of every handed-out pointer; 16 bytes keep the payload aligned like malloc.
struct HandoutHeader {
  size_t mapped_bytes;  // 0: the block came from malloc
  size_t unused;
};
constexpr size_t kHeaderBytes = sizeof(HandoutHeader);
static_assert(kHeaderBytes == 16);

// Maps `bytes` (a multiple of 2 MiB) at a 2 MiB boundary, so that the kernel can back it with
// whole huge pages from its first byte. Returns null on failure.
char* mapAligned(size_t bytes) {
  void* raw =
      mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = RoundUp(start, kHugePage);
  const size_t head = aligned - start;
  if (head > 0) munmap(raw, head);
  munmap(reinterpret_cast<void*>(aligned + bytes), kHugePage - head);
  auto* mapping = reinterpret_cast<char*>(aligned);
  // Only advice: without transparent huge pages the buffer still works, just slower.
  madvise(mapping, bytes, MADV_HUGEPAGE);
  return mapping;
}

}  // namespace

void* AllocateHandout(size_t bytes) {
  if (bytes > SIZE_MAX - kHeaderBytes) return nullptr;
  auto* header = static_cast<HandoutHeader*>(std::malloc(kHeaderBytes + bytes));
  if (header == nullptr) return nullptr;
  header->mapped_bytes = 0;
  return reinterpret_cast<char*>(header) + kHeaderBytes;
}

void FreeHandout(void* ptr) {
  if (ptr == nullptr) return;
  auto* header = reinterpret_cast<HandoutHeader*>(static_cast<char*>(ptr) - kHeaderBytes);
  if (header->mapped_bytes != 0) {
    munmap(header, header->mapped_bytes);
  } else {
    std::free(header);
  }
}

MappedOutputBuffer::MappedOutputBuffer(size_t initial_capacity) {
  mapped_bytes_ = RoundUp(std::max(initial_capacity, kHugePage), kHugePage);
  mapping_ = mapAligned(mapped_bytes_);
  if (mapping_ == nullptr) throw std::bad_alloc();
  data_ = mapping_ + kHeaderBytes;
  cursor_ = data_;
  limit_ = mapping_ + mapped_bytes_;
}

MappedOutputBuffer::~MappedOutputBuffer() {
  if (mapping_ != nullptr) munmap(mapping_, mapped_bytes_);
}

void MappedOutputBuffer::MakeRoom(size_t bytes) {
  const size_t used = static_cast<size_t>(cursor_ - mapping_);
  if (bytes > kMaxMappedBytes - used) throw std::bad_alloc();
  const size_t grown = std::max(mapped_bytes_ * 2, RoundUp(used + bytes, kHugePage));
  // Growing in place keeps the huge pages where they are; otherwise the pages move to a fresh
  // aligned range, which only rewrites page tables.
  void* moved = mremap(mapping_, mapped_bytes_, grown, 0);
  if (moved == MAP_FAILED) {
    char* target = mapAligned(grown);
    if (target == nullptr) throw std::bad_alloc();
    moved = mremap(mapping_, mapped_bytes_, grown, MREMAP_MAYMOVE | MREMAP_FIXED, target);
    if (moved == MAP_FAILED) {
      munmap(target, grown);
      throw std::bad_alloc();
    }
  }
  mapping_ = static_cast<char*>(moved);
  mapped_bytes_ = grown;
  madvise(mapping_, mapped_bytes_, MADV_HUGEPAGE);
  data_ = mapping_ + kHeaderBytes;
  cursor_ = mapping_ + used;
  limit_ = mapping_ + mapped_bytes_;
}

unsigned char* MappedOutputBuffer::Release(size_t* size) {
  const size_t length = Size();
  unsigned char* block;
  if (length <= kCopyThreshold) {
    block = static_cast<unsigned char*>(AllocateHandout(length));
    if (block == nullptr) return nullptr;
    if (length > 0) std::memcpy(block, data_, length);
    munmap(mapping_, mapped_bytes_);
  } else {
    // Give back the untouched tail; the header then records exactly what stays mapped.
    const size_t kept = RoundUp(kHeaderBytes + length, kPage);
    if (kept < mapped_bytes_ && munmap(mapping_ + kept, mapped_bytes_ - kept) == 0) {
      mapped_bytes_ = kept;
    }
    auto* header = reinterpret_cast<HandoutHeader*>(mapping_);
    header->mapped_bytes = mapped_bytes_;
    block = reinterpret_cast<unsigned char*>(data_);
  }
  mapping_ = nullptr;
  mapped_bytes_ = 0;
  data_ = cursor_ = limit_ = nullptr;
  *size = length;
  return block;
}

}  // namespace qv::exporter::detail
