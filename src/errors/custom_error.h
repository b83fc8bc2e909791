#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>

#include "base/error.h"

namespace qv::errors {

// Where in the fetch pipeline a failure arose. The numbers are fixed; 2, 3 and 10 are unused.
enum class CustomErrorKind : int {
  KindUnclassified = 0,
  KindRetryAborted = 1,
  KindBadURL = 4,
  KindRequestBuild = 5,
  KindTransport = 6,
  KindBodyRead = 7,
  KindDecodeJSON = 8,
  KindUnsupportedProvider = 9,
  KindRetriesExhausted = 11,
  KindHTTPStatus = 12,
  KindDecodeCSV = 13,
  KindSnapshotStorage = 14,
};

// The failure of a fetch-engine or data-kind operation. Immutable once built; safe to hand
// between threads. Field names follow the fetch pipeline's vocabulary.
struct CustomError {
  CustomErrorKind Kind = CustomErrorKind::KindUnclassified;
  std::string AddedMessage;
  std::optional<base::Error> Err;

  // A sentence for logs and the status: "<added message>: <cause>", either alone when the other
  // is empty, or "failed (<kind>)" when both are.
  std::string Text() const;
  // True when a context cancellation is anywhere in the cause chain; the kind plays no part.
  bool IsCancellation() const { return Err.has_value() && Err->IsCancellation(); }
  // True when no other request of the same job can succeed either: a cancellation, refused
  // credentials or plan, a used-up quota.
  bool AffectsEveryRequest() const {
    return IsCancellation() || (Err.has_value() && (Err->Is(base::ErrorCode::kAccessRefused) ||
                                                    Err->Is(base::ErrorCode::kQuotaExhausted)));
  }
};

CustomError SignalError(CustomErrorKind kind, std::string added_message,
                        std::optional<base::Error> cause);

}  // namespace qv::errors

template <>
struct fmt::formatter<qv::errors::CustomError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qv::errors::CustomError& error, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(error.Text(), ctx);
  }
};
