#pragma once

#include <fmt/format.h>

#include <string>

namespace qv::fetchers {

// Why a fetcher's job runs. ConfigChanged asks the engine to rebuild the table from scratch; every
// other reason asks it to update the table in place.
enum class UpdateReason : int {
  NoUpdateNeeded = 0,
  ConfigChanged = 1,      // never filled, reloaded, or changed in what its rows mean
  DataStale = 2,          // older than its kind's freshness
  DependencyUpdated = 3,  // the list it reads changed its configuration
  ResumeInterrupted = 4,  // a run cut short or failed continues
  SettingsChanged = 5,    // its configuration changed in a way the stored rows survive
};

// "NoUpdateNeeded", "ConfigChanged", "DataStale", "DependencyUpdated", "ResumeInterrupted";
// "UpdateReason(<n>)" for any other value.
std::string String(UpdateReason reason);

}  // namespace qv::fetchers

template <>
struct fmt::formatter<qv::fetchers::UpdateReason> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qv::fetchers::UpdateReason reason, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qv::fetchers::String(reason), ctx);
  }
};
