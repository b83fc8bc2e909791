#include "errors/custom_error.h"

namespace qv::errors {

std::string CustomError::Text() const {
  return fmt::format("&{{{} {} {}}}", static_cast<int>(Kind), AddedMessage, Err ? Err->Message() : "<nil>");
}

CustomError SignalError(CustomErrorKind kind, std::string added_message, std::optional<base::Error> cause) {
  return CustomError{kind, std::move(added_message), std::move(cause)};
}

}  // namespace qv::errors
