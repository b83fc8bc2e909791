/*
 * Turns an UpdateReason into its enumerator's name for logs and fmt output; a value that no case
 * matches, which only a cast from int can make, takes the numeric fallback.
 */
#include "fetchers/engine/update_reason.h"

namespace qv::fetchers {

std::string String(UpdateReason reason) {
  switch (reason) {
    case UpdateReason::NoUpdateNeeded:
      return "NoUpdateNeeded";
    case UpdateReason::ConfigChanged:
      return "ConfigChanged";
    case UpdateReason::DataStale:
      return "DataStale";
    case UpdateReason::DependencyUpdated:
      return "DependencyUpdated";
    case UpdateReason::ResumeInterrupted:
      return "ResumeInterrupted";
    case UpdateReason::SettingsChanged:
      return "SettingsChanged";
  }
  // Reached only when no case matched: static_cast<UpdateReason>(9) gives "UpdateReason(9)".
  return fmt::format("UpdateReason({})", static_cast<int>(reason));
}

}  // namespace qv::fetchers
