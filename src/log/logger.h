#pragma once

#include <fmt/core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/result.h"

namespace qv::log {

// A level is the position of its name in kOrderedLevelNames.
using Level = std::int32_t;
inline constexpr Level kSilent = 0;
inline constexpr Level kError = 1;
inline constexpr Level kWarn = 2;
inline constexpr Level kInfo = 3;
inline constexpr Level kDebug = 4;
inline constexpr Level kTrace = 5;

inline constexpr std::array<std::string_view, 6> kOrderedLevelNames = {"silent", "error", "warn",
                                                                        "info",   "debug", "trace"};

// The position of the first level name equal to `name` ignoring letter case, or
// "unknown log level: <name>".
base::Result<Level> GetLogLevelFromString(std::string_view name);

// The process-wide level; info until set. Atomic: any thread may read or set it.
void SetLevel(Level level);
Level CurrentLevel();

// The queue each finished line is offered to (without waiting; a full queue drops the copy). The
// queue must outlive every later log call. Null stops streaming.
using LineStream = base::Channel<std::string>;
void SetStream(LineStream* stream);

// Colouring is decided once, on first use: NO_COLOR unset or empty, TERM not "dumb", and standard
// output a terminal. Tests may force it either way.
bool ColorEnabled();
void SetColorEnabled(bool enabled);

// Replaces the console writer (standard output) for tests; an empty function restores it. Not
// thread-safe against concurrent logging: set it before logging starts.
void SetConsoleWriterForTesting(std::function<void(std::string_view)> writer);

namespace detail {

enum class Severity : std::uint8_t { kErr, kWarn, kInfo, kOk, kStep, kDebug, kTrace };

extern std::atomic<Level> g_level;

inline bool enabled(Level needed) { return g_level.load(std::memory_order_relaxed) >= needed; }
void emit(Severity severity, fmt::string_view format, fmt::format_args args);

}  // namespace detail

// One line each: "[HH:MM:SS.mmm] <symbol> <message>\n", coloured per level when colouring is on.
// A call below the current level does nothing beyond one atomic load. Format strings use {fmt}
// syntax; a message is printed exactly as formatted ("100%" stays "100%").
template <class... Args>
void Errf(fmt::format_string<Args...> format, Args&&... args) {
  if (detail::enabled(kError)) detail::emit(detail::Severity::kErr, format, fmt::make_format_args(args...));
}
template <class... Args>
void Warnf(fmt::format_string<Args...> format, Args&&... args) {
  if (detail::enabled(kWarn)) detail::emit(detail::Severity::kWarn, format, fmt::make_format_args(args...));
}
template <class... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  if (detail::enabled(kInfo)) detail::emit(detail::Severity::kInfo, format, fmt::make_format_args(args...));
}
template <class... Args>
void Okf(fmt::format_string<Args...> format, Args&&... args) {
  if (detail::enabled(kInfo)) detail::emit(detail::Severity::kOk, format, fmt::make_format_args(args...));
}
template <class... Args>
void Stepf(fmt::format_string<Args...> format, Args&&... args) {
  if (detail::enabled(kInfo)) detail::emit(detail::Severity::kStep, format, fmt::make_format_args(args...));
}
template <class... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  if (detail::enabled(kDebug)) detail::emit(detail::Severity::kDebug, format, fmt::make_format_args(args...));
}
template <class... Args>
void Tracef(fmt::format_string<Args...> format, Args&&... args) {
  if (detail::enabled(kTrace)) detail::emit(detail::Severity::kTrace, format, fmt::make_format_args(args...));
}

}  // namespace qv::log
