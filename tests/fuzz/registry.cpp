/*
 * Holds the process-wide list of fuzz targets that RegisterTarget appends to and Targets and
 * FindTarget read, plus Fail, which reports a broken property and aborts.
 */
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_target.h"

namespace qv::fuzz {
namespace {

std::vector<Target>& Registry() {
  // A function-local static is built on first call, so a registration run while another file is
  // being statically initialised still finds the vector ready.
  static std::vector<Target> targets;
  return targets;
}

}  // namespace

bool RegisterTarget(std::string_view name, TargetFunction run) {
  Registry().push_back(Target{name, run});
  return true;
}

std::span<const Target> Targets() {
  return Registry();
}

const Target* FindTarget(std::string_view name) {
  for (const Target& target : Registry())
    if (target.name == name) return &target;
  return nullptr;
}

void Fail(std::string_view what) {
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace qv::fuzz
