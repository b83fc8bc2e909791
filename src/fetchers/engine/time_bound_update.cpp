/*
 * Folds the per-series outcomes of a run into a single error. It counts every failed series and
 * names only the first three with their messages. It keeps the first failure's kind, added message
 * and cause, so code that classifies the error still recognises it.
 */
#include "fetchers/engine/time_bound_update.h"

#include <fmt/format.h>

namespace qv::fetchers::detail {
namespace {

// How many failed series the message names; the count says how many there were in all.
constexpr std::size_t kNamedFailures = 3;

}  // namespace

std::optional<errors::CustomError> seriesFailures(const std::vector<fetchResult>& results,
                                                  std::size_t total) {
  const fetchResult* first = nullptr;
  std::size_t failed = 0;
  std::string named;
  for (const fetchResult& result : results) {
    if (!result.err) continue;
    if (first == nullptr) first = &result;
    // Failures after the third are counted but not named. Example: five failures out of 40 give "5
    // of 40 series failed: A: …; B: …; C: …; …".
    if (++failed > kNamedFailures) continue;
    const errors::CustomError& err = *result.err;
    named += fmt::format("{}{}: {}", failed > 1 ? "; " : "", result.specifier,
                         err.Err ? err.Err->Message() : err.Text());
  }
  if (first == nullptr) return std::nullopt;
  if (failed > kNamedFailures) named += "; …";
  std::string message = fmt::format("{} of {} series failed: {}", failed, total, named);
  // The summary wraps the first failure's cause when it has one, so a cancellation or refused key
  // stays detectable.
  return errors::SignalError(first->err->Kind, first->err->AddedMessage,
                             first->err->Err ? base::Error(std::move(message), *first->err->Err)
                                             : base::Error(std::move(message)));
}

}  // namespace qv::fetchers::detail
