#pragma once

// Reads structured values off a fuzz input, front to back; once the bytes run out every read
// gives zeros and empty texts, so a target never has to check the length.

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_target.h"

namespace qv::fuzz {

class ByteReader {
 public:
  explicit ByteReader(Input input) : rest_(input) {}

  bool Empty() const { return rest_.empty(); }

  std::uint8_t Byte() {
    if (rest_.empty()) return 0;
    const std::uint8_t byte = rest_[0];
    rest_ = rest_.subspan(1);
    return byte;
  }

  // Eight bytes, little-endian; missing bytes read as zeros.
  std::uint64_t Word() {
    std::uint64_t word = 0;
    for (int i = 0; i < 8; ++i) word |= std::uint64_t{Byte()} << (8 * i);
    return word;
  }

  double Double() {
    const std::uint64_t bits = Word();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  // A text of up to `max_length` bytes: a length byte, then that many bytes.
  std::string Text(std::size_t max_length = 255) {
    std::size_t length = Byte() % (max_length + 1);
    if (length > rest_.size()) length = rest_.size();
    std::string text(reinterpret_cast<const char*>(rest_.data()), length);
    rest_ = rest_.subspan(length);
    return text;
  }

 private:
  Input rest_;
};

}  // namespace qv::fuzz
