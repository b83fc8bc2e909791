// Replays every seed input of tests/fuzz/corpus/<target>/ through its target, without fuzzing:
//   fuzz_replay <corpus folder> [target]
// A broken property aborts with the target's message; the line before it names the input. Every
// target needs a non-empty corpus folder and every folder a target, so neither is forgotten.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"

namespace {

std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <corpus folder> [target]\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  const std::string only = argc == 3 ? argv[2] : "";
  int problems = 0;
  for (const fs::directory_entry& folder : fs::directory_iterator(root)) {
    if (folder.is_directory() &&
        qv::fuzz::FindTarget(folder.path().filename().string()) == nullptr) {
      std::fprintf(stderr, "corpus folder without a target: %s\n", folder.path().c_str());
      ++problems;
    }
  }
  std::size_t inputs = 0;
  for (const qv::fuzz::Target& target : qv::fuzz::Targets()) {
    if (!only.empty() && target.name != only) continue;
    const fs::path folder = root / std::string(target.name);
    std::vector<fs::path> files;
    if (fs::is_directory(folder)) {
      for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    if (files.empty()) {
      std::fprintf(stderr, "target without seed inputs: %.*s (%s)\n",
                   static_cast<int>(target.name.size()), target.name.data(), folder.c_str());
      ++problems;
      continue;
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      std::fprintf(stderr, "replay %s\n", file.c_str());
      const std::vector<std::uint8_t> input = ReadFile(file);
      target.run(qv::fuzz::Input(input.data(), input.size()));
    }
    std::printf("%.*s: %zu inputs\n", static_cast<int>(target.name.size()), target.name.data(),
                files.size());
    inputs += files.size();
  }
  std::printf("replayed %zu inputs; %d problems\n", inputs, problems);
  return problems == 0 ? 0 : 1;
}
