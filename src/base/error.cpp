/*
 * Builds Error values as immutable chains of shared Nodes. Each constructor allocates one node,
 * and a wrapping constructor points its node at the cause's node. The queries walk the cause
 * pointers from the outermost node inward. Canceled() and DeadlineExceeded() return function-local
 * statics, so every caller shares one value.
 */
#include "base/error.h"

#include <fmt/format.h>

namespace qv::base {

Error::Error(std::string message, ErrorCode code)
    : node_(std::make_shared<const Node>(Node{std::move(message), code, 0, nullptr})) {}

Error::Error(std::string message, const Error& cause)
    : node_(std::make_shared<const Node>(
          Node{std::move(message), ErrorCode::kGeneric, 0, cause.node_})) {}

Error Error::FromErrno(std::string message, int errnum) {
  return Error(std::make_shared<const Node>(Node{std::move(message), ErrorCode::kGeneric, errnum, nullptr}));
}

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

bool Error::Is(ErrorCode code) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->code == code) return true;
  }
  return false;
}

bool Error::IsCancellation() const {
  return Is(ErrorCode::kCanceled) || Is(ErrorCode::kDeadlineExceeded);
}

std::optional<int> Error::SystemErrno() const {
  // An errno of 0 means the node carries no OS error, so FromErrno with 0 is never reported. The
  // outermost nonzero number wins.
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->sys_errno != 0) return n->sys_errno;
  }
  return std::nullopt;
}

const Error& Canceled() {
  static const Error kCanceledError("context canceled", ErrorCode::kCanceled);
  return kCanceledError;
}

const Error& DeadlineExceeded() {
  static const Error kDeadlineError("context deadline exceeded", ErrorCode::kDeadlineExceeded);
  return kDeadlineError;
}

}  // namespace qv::base

fmt::format_context::iterator fmt::formatter<qv::base::Error>::format(
    const qv::base::Error& error, fmt::format_context& ctx) const {
  return fmt::formatter<std::string_view>::format(error.Message(), ctx);
}
