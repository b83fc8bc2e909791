// The entry point libFuzzer calls, bound at build time to one registered target
// (QV_FUZZ_TARGET_NAME).
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qv::fuzz::Target* const target = [] {
    const qv::fuzz::Target* found = qv::fuzz::FindTarget(QV_FUZZ_TARGET_NAME);
    if (found == nullptr) {
      std::fprintf(stderr, "no fuzz target named %s\n", QV_FUZZ_TARGET_NAME);
      std::abort();
    }
    return found;
  }();
  target->run(qv::fuzz::Input(data, size));
  return 0;
}
