#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::live {

// Message types of the live channel.
inline constexpr std::string_view kConfigFull = "config:full";
inline constexpr std::string_view kRuntimeStatusFull = "runtimeStatus:full";
inline constexpr std::string_view kLogsChunk = "logs:chunk";

// Frames a payload as the envelope {"type":<type>,"payload":<payload>} in compact JSON, members
// in that order. Strings escape "<", ">", "&", U+2028 and U+2029 as \u003c, \u003e, \u0026,
// \u2028 and \u2029, and invalid UTF-8 becomes U+FFFD. Fails only if the payload cannot be
// serialised.
base::Result<std::string> MarshalMessage(std::string_view type, const nlohmann::ordered_json& payload);

// Compact JSON with the escapes above; used for every JSON text the live channel sends.
base::Result<std::string> MarshalJSON(const nlohmann::ordered_json& value);

}  // namespace qv::live
