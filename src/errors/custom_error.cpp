/*
 * Builds the text of a CustomError from its added message and its cause, and bundles a kind,
 * message and cause into one value.
 */
#include "errors/custom_error.h"

namespace qv::errors {

std::string CustomError::Text() const {
  const std::string cause = Err ? Err->Message() : "";
  if (AddedMessage.empty())
    return cause.empty() ? fmt::format("failed (kind {})", static_cast<int>(Kind)) : cause;
  return cause.empty() ? AddedMessage : AddedMessage + ": " + cause;
}

CustomError SignalError(CustomErrorKind kind, std::string added_message,
                        std::optional<base::Error> cause) {
  return CustomError{kind, std::move(added_message), std::move(cause)};
}

}  // namespace qv::errors
