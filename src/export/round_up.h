#pragma once

#include <cstddef>

namespace qv::exporter::detail {

// `value` rounded up to the next multiple of `step` (step > 0).
constexpr std::size_t RoundUp(std::size_t value, std::size_t step) {
  return (value + step - 1) / step * step;
}

}  // namespace qv::exporter::detail
