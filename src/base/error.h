#pragma once

#include <fmt/core.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qv::base {

// What a caller may need to tell apart without reading the text.
enum class ErrorCode : unsigned char {
  kGeneric,
  kCanceled,          // a context was cancelled
  kDeadlineExceeded,  // a context's deadline passed
  kClosed,            // a channel was closed
  kTimeout,           // an operation's own time limit passed (not a context deadline)
  kEndOfStream,       // a peer closed a stream early
  kNameResolution,    // a host name could not be resolved
  kAccessRefused,     // a service refused the credentials or the plan (HTTP 401, 403)
  kQuotaExhausted,    // a service's request quota is used up until it renews
};

// An error value: a message and, optionally, the error it wraps. The message of a wrapping error
// already contains the wrapped one's text ("create table t: disk full"); the cause stays reachable
// so that callers can ask what is anywhere in the chain (a cancellation, an OS error number).
// Immutable and cheap to copy (the chain is shared), so it may be passed between threads.
class [[nodiscard]] Error {
 public:
  explicit Error(std::string message, ErrorCode code = ErrorCode::kGeneric);
  // `message` is the whole text; `cause` is kept as the wrapped error.
  Error(std::string message, const Error& cause);

  // An error that carries an OS error number (errno), found again by SystemErrno().
  static Error FromErrno(std::string message, int errnum);

  const std::string& Message() const { return node_->message; }
  ErrorCode Code() const { return node_->code; }
  std::optional<Error> Cause() const;

  // True when this error or any error it wraps has `code`.
  bool Is(ErrorCode code) const;
  // True when a context cancellation or context deadline is anywhere in the chain.
  bool IsCancellation() const;
  // The first OS error number found in the chain, if any.
  std::optional<int> SystemErrno() const;

 private:
  struct Node {
    std::string message;
    ErrorCode code = ErrorCode::kGeneric;
    int sys_errno = 0;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// The errors a cancelled context reports; each is one shared value.
const Error& Canceled();
const Error& DeadlineExceeded();

namespace detail {
template <class T>
inline constexpr bool kIsError = std::is_same_v<std::remove_cvref_t<T>, Error>;

template <class... Args>
std::optional<Error> firstError(const Args&... args) {
  std::optional<Error> found;
  auto visit = [&found](const auto& arg) {
    if constexpr (kIsError<decltype(arg)>) {
      if (!found) found = arg;
    }
  };
  (visit(args), ...);
  return found;
}
}  // namespace detail

// Formats a message with {fmt} syntax. The first `Error` among the arguments is printed as its
// message and becomes the wrapped cause, the way "%w" wraps: Errorf("create table {}: {}", t, err).
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::optional<Error> cause = detail::firstError(args...);
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  if (cause) return Error(std::move(message), *cause);
  return Error(std::move(message));
}

}  // namespace qv::base

// An Error formats as its message, taking the format specifications of a string.
template <>
struct fmt::formatter<qv::base::Error> : fmt::formatter<std::string_view> {
  // Defined in error.cpp, so that users of this header need only fmt/core.h.
  fmt::format_context::iterator format(const qv::base::Error& error,
                                       fmt::format_context& ctx) const;
};
