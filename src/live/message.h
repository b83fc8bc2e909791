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
// in that order, written by base::JsonWriter: strings escape "<", ">", "&", U+2028 and U+2029 as
// \u003c, \u003e, \u0026, \u2028 and \u2029, each byte that is not valid UTF-8 becomes \ufffd,
// objects keep their member order and numbers read as nlohmann prints them (a NaN or infinity
// as null). Fails only for a discarded value, which has no JSON text.
base::Result<std::string> MarshalMessage(std::string_view type,
                                         const nlohmann::ordered_json& payload);

// `value` in the same compact form; used for every JSON text the live channel sends.
base::Result<std::string> MarshalJSON(const nlohmann::ordered_json& value);

}  // namespace qv::live
