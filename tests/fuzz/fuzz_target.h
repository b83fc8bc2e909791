#pragma once

// Fuzz targets: functions over one arbitrary input that must neither crash nor break a property
// of the code they drive. Each registers under its name, which is also the folder of its seed
// inputs under tests/fuzz/corpus/. The ordinary test run replays every corpus through its target
// (fuzz_replay); the fuzz build makes one libFuzzer program per target (fuzz_<name>).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace qv::fuzz {

using Input = std::span<const std::uint8_t>;
using TargetFunction = void (*)(Input input);

struct Target {
  std::string_view name;
  TargetFunction run;
};

// Adds a target to the registry; called from static initialisers (QV_FUZZ_TARGET).
bool RegisterTarget(std::string_view name, TargetFunction run);

// Every registered target, in registration order.
std::span<const Target> Targets();

// The target registered under `name`; null if none.
const Target* FindTarget(std::string_view name);

// Ends the process with `what` on stderr: a broken property is a crash to libFuzzer and a failed
// input to the replay.
[[noreturn]] void Fail(std::string_view what);

inline std::string_view AsText(Input input) {
  return {reinterpret_cast<const char*>(input.data()), input.size()};
}

// An input read as two texts: before its first line break, and after it (empty without one).
inline std::pair<std::string_view, std::string_view> SplitAtFirstLineBreak(std::string_view text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return {text, std::string_view()};
  return {text.substr(0, end), text.substr(end + 1)};
}

}  // namespace qv::fuzz

// QV_FUZZ_TARGET(config_reader) { ... input ... } defines and registers a target.
#define QV_FUZZ_TARGET(target_name)                                          \
  static void QvFuzzTarget_##target_name(::qv::fuzz::Input input);           \
  [[maybe_unused]] static const bool qv_fuzz_registered_##target_name =      \
      ::qv::fuzz::RegisterTarget(#target_name, &QvFuzzTarget_##target_name); \
  static void QvFuzzTarget_##target_name(::qv::fuzz::Input input)

// Fails the input unless `condition` holds; the message names the condition and the line.
#define QV_FUZZ_CHECK(condition)                                                                  \
  do {                                                                                            \
    if (!(condition)) ::qv::fuzz::Fail(__FILE__ ":" QV_FUZZ_LINE_TEXT(__LINE__) ": " #condition); \
  } while (false)
#define QV_FUZZ_LINE_TEXT(line) QV_FUZZ_LINE_TEXT_INNER(line)
#define QV_FUZZ_LINE_TEXT_INNER(line) #line
