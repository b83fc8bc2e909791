/*
 * Writes each log line to standard output and, when a LineStream is set, also offers the same text
 * to it. emit builds the line in one buffer: the optional colour opening, a local timestamp with
 * milliseconds, the severity symbol, the formatted message, a newline and the colour reset. The
 * level, the colour choice and the stream are process-wide atomics. Colour is detected on first
 * use unless SetColorEnabled has already chosen it.
 */
#include "log/logger.h"

#include <fmt/format.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

namespace qv::log {
namespace detail {
// Read and written with relaxed ordering; it starts at kInfo.
std::atomic<Level> g_level{kInfo};
}  // namespace detail

namespace {

struct Style {
  std::string_view symbol;
  std::string_view open;   // SGR opening sequence
  std::string_view close;  // one reset code per attribute
};

constexpr Style styleOf(detail::Severity severity) {
  switch (severity) {
    case detail::Severity::kErr: return {"✖", "\x1b[31m", "\x1b[0m"};
    case detail::Severity::kWarn: return {"!", "\x1b[33m", "\x1b[0m"};
    case detail::Severity::kInfo: return {"•", "\x1b[36m", "\x1b[0m"};
    case detail::Severity::kOk: return {"✓", "\x1b[32m", "\x1b[0m"};
    case detail::Severity::kStep: return {"▶", "\x1b[37m", "\x1b[0m"};
    case detail::Severity::kDebug: return {"…", "\x1b[90m", "\x1b[0m"};
    // Trace adds the dim attribute (2), so its close resets dim with 22 as well as resetting with
    // 0.
    case detail::Severity::kTrace: return {"·", "\x1b[36;2m", "\x1b[0;22m"};
  }
  // Reached only for a value that none of the enum's cases cover.
  return {"?", "", ""};
}

bool detectColor() {
  const char* no_color = std::getenv("NO_COLOR");
  // NO_COLOR counts only when it is non-empty; an empty value leaves detection to TERM and the
  // terminal check.
  if (no_color != nullptr && no_color[0] != '\0') return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return isatty(STDOUT_FILENO) == 1;
}

// -1 undecided, 0 off, 1 on.
std::atomic<int> g_color{-1};
// Release on store and acquire on load make a stream's setup visible to any thread that sees the
// pointer.
std::atomic<LineStream*> g_stream{nullptr};
// A plain function object, not atomic; it is set through SetConsoleWriterForTesting.
std::function<void(std::string_view)> g_test_writer;

void writeConsole(std::string_view text) {
  if (g_test_writer) {
    g_test_writer(text);
    return;
  }
  while (!text.empty()) {
    // Loops over partial writes and retries when a signal interrupts the call.
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // console write errors are ignored
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void appendTimestamp(fmt::memory_buffer& out) {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // A time 1234 ms past a whole second gives 234.
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  fmt::format_to(std::back_inserter(out), "[{:02}:{:02}:{:02}.{:03}] ", local.tm_hour, local.tm_min, local.tm_sec,
                 millis);
}

}  // namespace

base::Result<Level> GetLogLevelFromString(std::string_view name) {
  for (std::size_t i = 0; i < kOrderedLevelNames.size(); ++i) {
    std::string_view candidate = kOrderedLevelNames[i];
    // Compares without regard to case, so "DEBUG" matches "debug". A name's index in
    // kOrderedLevelNames is its Level value.
    if (candidate.size() == name.size() && strncasecmp(candidate.data(), name.data(), name.size()) == 0) {
      return static_cast<Level>(i);
    }
  }
  return base::Errorf("unknown log level: {}", name);
}

void SetLevel(Level level) { detail::g_level.store(level, std::memory_order_relaxed); }
Level CurrentLevel() { return detail::g_level.load(std::memory_order_relaxed); }

void SetStream(LineStream* stream) { g_stream.store(stream, std::memory_order_release); }

bool ColorEnabled() {
  int state = g_color.load(std::memory_order_relaxed);
  if (state < 0) {
    int detected = detectColor() ? 1 : 0;
    // If another thread stored a value first, for example through SetColorEnabled, the exchange
    // fails and the reload returns that value, so all callers agree.
    g_color.compare_exchange_strong(state, detected);
    return g_color.load(std::memory_order_relaxed) == 1;
  }
  return state == 1;
}

void SetColorEnabled(bool enabled) { g_color.store(enabled ? 1 : 0, std::memory_order_relaxed); }

void SetConsoleWriterForTesting(std::function<void(std::string_view)> writer) { g_test_writer = std::move(writer); }

namespace detail {

void emit(Severity severity, fmt::string_view format, fmt::format_args args) {
  const Style style = styleOf(severity);
  const bool color = ColorEnabled();

  fmt::memory_buffer line;
  if (color) line.append(style.open);
  appendTimestamp(line);
  line.append(style.symbol);
  line.push_back(' ');
  fmt::vformat_to(std::back_inserter(line), format, args);
  line.push_back('\n');
  if (color) line.append(style.close);
  // When colour is on, this text includes the opening and reset sequences.
  std::string_view wrapped(line.data(), line.size());

  if (color) {
    std::string console;
    console.reserve(wrapped.size() + style.open.size() + 4);
    console.append(style.open).append(wrapped).append("\x1b[0m");
    writeConsole(console);
  } else {
    writeConsole(wrapped);
  }

  // The stream receives the same wrapped text as the console, colour codes included. A refused
  // Offer is ignored.
  if (LineStream* stream = g_stream.load(std::memory_order_acquire)) {
    (void)stream->Offer(std::string(wrapped));
  }
}

}  // namespace detail
}  // namespace qv::log
